/*
 * Builds two fixed pages and a heading label from constant text and palette colours. Each call
 * creates new widgets that belong to the parent passed in, and no state is kept between calls. All
 * the labels get their style through one helper. No signals are connected, since the link on the
 * about page is handled by its label.
 */
#include "ui/side_pages.h"

#include "config/constants.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace quorrin {

namespace {

QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* _label(const QString& text, const QString& style, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(style);
    return label;
}

} // namespace

QWidget* _build_ai_page(QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("ai-page"));
    page->setAttribute(Qt::WA_StyledBackground, true);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QVBoxLayout();
    inner->setSpacing(14);
    const QString muted = _qs(palette::TEXT_MUTED);
    auto* icon = _label(QStringLiteral("🤖"), QStringLiteral("font-size:64px;"), page);
    auto* title = _label(QStringLiteral("AI 助手"),
                         QStringLiteral("font-size:22px;font-weight:600;color:%1;").arg(muted), page);
    auto* hint = _label(QStringLiteral("功能未开放，敬请期待"),
                        QStringLiteral("color:%1;font-size:14px;").arg(muted), page);
    for (QLabel* label : {icon, title, hint}) {
        // This centres the text inside each label; centring the whole group on the page is done
        // separately below.
        label->setAlignment(Qt::AlignCenter);
        inner->addWidget(label);
    }
    outer->addLayout(inner);
    // With an alignment set, the inner layout keeps its preferred size and sits in the middle of
    // the page instead of being stretched over it.
    outer->setAlignment(inner, Qt::AlignCenter);
    return page;
}

QWidget* _build_about_page(QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    const QString primary = _qs(palette::PRIMARY);
    const QString text_colour = _qs(palette::TEXT);

    auto* title = _label(QStringLiteral("关于 Quorrin"),
                         QStringLiteral("font-size:22px;font-weight:700;color:%1;").arg(primary), page);
    auto* intro = _label(
        QStringLiteral("Quorrin 是一款基于「蓝盾」（Radmin VPN）虚拟局域网的局域网群聊软件。"
                       "无需公网服务器，只要在同一蓝盾网络内，即可创建或加入群聊，"
                       "支持文字、图片与本地聊天记录。"),
        QStringLiteral("font-size:14px;color:%1;line-height:1.6;").arg(text_colour), page);
    intro->setWordWrap(true);

    // The address is placed in rich text twice, as link target and as visible text, so characters
    // such as & and quotes must be escaped.
    const QString url = _qs(WEBSITE_URL).toHtmlEscaped();
    // Both values go into one arg call, which replaces them in a single pass. With chained calls,
    // a "%2F" inside the address would have its "%2" taken for the colour's placeholder.
    auto* site = _label(QStringLiteral("官方网站：<a href=\"%1\" style=\"color:%2;\">%1</a>").arg(url, primary),
                        QStringLiteral("font-size:14px;color:%1;").arg(text_colour), page);
    site->setTextFormat(Qt::RichText);
    // The label opens the link itself through the desktop instead of emitting linkActivated.
    site->setOpenExternalLinks(true);
    site->setTextInteractionFlags(Qt::TextBrowserInteraction);

    auto* version = _label(QStringLiteral("当前版本 v") + _qs(VERSION),
                           QStringLiteral("color:%1;font-size:12px;").arg(_qs(palette::TEXT_MUTED)), page);
    column->addWidget(title);
    column->addWidget(intro);
    column->addWidget(site);
    column->addWidget(version);
    // The stretch takes up the spare height and keeps the labels at the top.
    column->addStretch(1);
    return page;
}

QLabel* _section_title(const QString& text, QWidget* parent)
{
    return _label(text, QStringLiteral("color:%1;font-weight:600;font-size:14px;").arg(_qs(palette::PRIMARY)),
                  parent);
}

} // namespace quorrin
