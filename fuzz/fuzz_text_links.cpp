// Texts of messages from other members, searched for links. Every link
// found lies inside the text, in order and without overlap, and is one the
// guard lets open (http or https with a host); the HTML built from the
// text holds no markup of the text's own.

#include "fuzz_util.h"

#include "ui/text_links.h"

#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace quorrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    qsizetype after = 0;
    const std::vector<TextLink> links = find_links(text);
    for (const TextLink& link : links) {
        fuzz::check(link.start >= after && link.length > 0 && link.start + link.length <= text.size(),
                    "link outside the text or overlapping");
        after = link.start + link.length;
        fuzz::check(is_openable_link(link.url), "a link the guard refuses");
        const QString scheme = link.url.scheme();
        fuzz::check(scheme == u"http" || scheme == u"https", "a link of another scheme");
    }
    QString html = linked_html(text);
    static const QRegularExpression own_tags(QStringLiteral("<a href=\"[^\"<>]*\">|</a>|<br>"));
    html.remove(own_tags);
    fuzz::check(!html.contains(u'<') && !html.contains(u'>'), "markup of the text left in the HTML");
    return 0;
}
