#include "ui/mention_mark.h"

#include "ui/widgets.h"

#include <QLabel>

namespace quorrin {

void mark_mention(MessageBubble* bubble)
{
    if (!bubble)
        return;
    bubble->setProperty("mention", true);
    bubble->setAccessibleDescription(QStringLiteral("有人@我"));
    // The label's own sheet overrides the application's rule for #bubble
    // where both set a property, and keeps the rest (padding, radius).
    if (auto* label = bubble->findChild<QLabel*>(QStringLiteral("bubble")))
        label->setStyleSheet(QStringLiteral("#bubble{background:#FFF7E0;border:1px solid #F5C36B;"
                                            "border-left:4px solid #F59E0B;}"));
}

bool is_marked_mention(const MessageBubble* bubble)
{
    return bubble && bubble->property("mention").toBool();
}

} // namespace quorrin
