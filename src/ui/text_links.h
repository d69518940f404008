#pragma once

// Web links inside a message's text. Only http and https addresses become
// links; everything else in a message stays plain text as typed.

#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

namespace quorrin {

// One link found in a text: where it stands (in UTF-16 units of the text)
// and the address it opens.
struct TextLink {
    qsizetype start = 0;
    qsizetype length = 0;
    QUrl url;
    bool operator==(const TextLink&) const = default;
};

// Every http:// and https:// address in `text`, in order. An address ends
// at white space, at '<', '>' or '"', at Chinese punctuation, and at a
// Chinese character right after its host (not in its path); trailing
// punctuation (".,;:!?'") and a closing bracket without its opening one
// are left out of it. Only addresses that is_openable_link accepts count.
std::vector<TextLink> find_links(const QString& text);

// The single guard for opening anything: true only for a valid http or
// https address with a host. file:, javascript:, ftp: and every other
// scheme are refused.
bool is_openable_link(const QUrl& url);

// `text` as HTML that shows exactly the typed text (every character
// escaped, line breaks kept) with each link of find_links as <a href>.
QString linked_html(const QString& text);

// Opens links in the system browser; tests put their own in its place.
using LinkOpener = std::function<bool(const QUrl&)>;

// Opens `url` through `opener` (QDesktopServices::openUrl when empty), but
// only when is_openable_link allows it; false otherwise or when opening
// failed.
bool open_link(const QUrl& url, const LinkOpener& opener = {});

} // namespace quorrin
