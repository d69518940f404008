#include "ui/text_links.h"

#include <QDesktopServices>

namespace quorrin {

namespace {

// Characters that never belong to an address typed in a chat.
bool ends_address(QChar c)
{
    const char16_t u = c.unicode();
    if (c.isSpace() || u < 0x20 || u == 0x7F)
        return true;
    if (u == '<' || u == '>' || u == '"' || u == '`')
        return true;
    // CJK symbols and punctuation ("。", "、", "「", ...) and the
    // full-width forms ("，", "）", "：", ...).
    return (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF) || u == 0x2026 || u == 0x2014
            || u == 0x201C || u == 0x201D || u == 0x2018 || u == 0x2019;
}

// Latin letters and digits glue a scheme to a word ("xhttp://"); Chinese
// text runs straight into an address ("链接https://...") and does not.
bool is_word_char(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

// Length of the scheme and "://" at `at`, or 0.
qsizetype scheme_at(const QString& text, qsizetype at)
{
    for (const QLatin1StringView scheme : {QLatin1StringView("https://"), QLatin1StringView("http://")}) {
        if (QStringView(text).mid(at).startsWith(scheme, Qt::CaseInsensitive))
            return scheme.size();
    }
    return 0;
}

// The address's length once trailing punctuation is left out.
qsizetype trimmed_length(QStringView address)
{
    qsizetype n = address.size();
    while (n > 0) {
        const QChar last = address[n - 1];
        if (QStringView(u".,;:!?'*").contains(last)) {
            --n;
            continue;
        }
        const auto unbalanced = [&](QChar open, QChar close) {
            const QStringView kept = address.first(n);
            return last == close && kept.count(open) < kept.count(close);
        };
        if (unbalanced(u'(', u')') || unbalanced(u'[', u']') || unbalanced(u'{', u'}')) {
            --n;
            continue;
        }
        break;
    }
    return n;
}

} // namespace

bool is_openable_link(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

std::vector<TextLink> find_links(const QString& text)
{
    std::vector<TextLink> links;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype scheme = (at == 0 || !is_word_char(text[at - 1])) ? scheme_at(text, at) : 0;
        if (scheme == 0) {
            ++at;
            continue;
        }
        qsizetype end = at + scheme;
        bool in_host = true;
        while (end < text.size() && !ends_address(text[end])) {
            // Chinese written straight after a host ("https://example.com看看")
            // is the sentence going on; after the first '/' it may be a path.
            if (text[end] == u'/' || text[end] == u'?' || text[end] == u'#')
                in_host = false;
            else if (in_host && text[end].unicode() >= 0x2E80)
                break;
            ++end;
        }
        const qsizetype length = trimmed_length(QStringView(text).mid(at, end - at));
        const QUrl url(text.mid(at, length), QUrl::StrictMode);
        if (length > scheme && is_openable_link(url)) {
            links.push_back({at, length, url});
            at += length;
        } else {
            at += scheme;
        }
    }
    return links;
}

QString linked_html(const QString& text)
{
    const auto plain = [](const QString& part) {
        return part.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
    };
    QString html;
    qsizetype at = 0;
    for (const TextLink& link : find_links(text)) {
        html += plain(text.mid(at, link.start - at));
        const QString href = QString::fromLatin1(link.url.toEncoded()).toHtmlEscaped();
        html += QStringLiteral("<a href=\"%1\">%2</a>").arg(href, text.mid(link.start, link.length).toHtmlEscaped());
        at = link.start + link.length;
    }
    html += plain(text.mid(at));
    return html;
}

bool open_link(const QUrl& url, const LinkOpener& opener)
{
    if (!is_openable_link(url))
        return false;
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

} // namespace quorrin
