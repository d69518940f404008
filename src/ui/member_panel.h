#pragma once

// MemberPanel: the side panel of the conversation page that lists who is
// here, with avatar and nickname, the member's own entry marked "（我）".
// A plain list widget, so that screen readers read every name.

#include "network/member_list.h"

#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;

namespace quorrin {

class MemberPanel : public QWidget {
    Q_OBJECT
public:
    explicit MemberPanel(QWidget* parent);

    // Shows `members` in order; `my_cid` marks the member's own entry.
    void set_members(const MemberList& members, const std::optional<qint64>& my_cid);

    // The text of one entry: the nickname, and "（我）" for the own one.
    static QString entry_text(const MemberInfo& member, bool own);

    QLabel* title = nullptr;
    QListWidget* list = nullptr;
};

} // namespace quorrin
