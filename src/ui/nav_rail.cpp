#include "ui/nav_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorrin {

NavRail::NavRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nav"));
    // The style sheet's background only reaches a plain QWidget subclass
    // when it paints its styled background.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(NAV_WIDTH_EXPANDED);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* head = new QHBoxLayout();
    head->setContentsMargins(14, 12, 8, 12);
    head->setSpacing(6);
    nav_title = new QLabel(QStringLiteral("Quorrin"), this);
    nav_title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;color:#FFFFFF;"));
    collapse_btn = new QPushButton(QStringLiteral("⟨"), this);
    collapse_btn->setObjectName(QStringLiteral("nav-collapse"));
    collapse_btn->setFixedSize(28, 28);
    head->addWidget(nav_title);
    head->addStretch(1);
    head->addWidget(collapse_btn);
    column->addLayout(head);

    const struct {
        const char* icon;
        const char* text;
        bool enabled;
    } items[] = {{"💬", "群聊", true}, {"🤖", "AI", false}, {"⚙", "设置", true}, {"ℹ", "关于", true}};
    int idx = 0;
    for (const auto& item : items) {
        column->addWidget(_make_nav_item(QString::fromUtf8(item.icon), QString::fromUtf8(item.text),
                                         item.enabled, idx));
        ++idx;
    }
    column->addStretch(1);

    exit_btn = new QPushButton(QStringLiteral("退出群聊"), this);
    exit_btn->setObjectName(QStringLiteral("nav-exit"));
    column->addWidget(exit_btn);

    connect(collapse_btn, &QPushButton::clicked, this, &NavRail::collapse_requested);
    connect(exit_btn, &QPushButton::clicked, this, &NavRail::exit_requested);
}

QPushButton* NavRail::_make_nav_item(const QString& icon, const QString& text, bool enabled, int idx)
{
    auto* button = new QPushButton(this);
    button->setObjectName(QStringLiteral("nav-item"));
    button->setCheckable(true);
    button->setAccessibleName(text);

    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    auto* icon_label = new QLabel(icon, button);
    icon_label->setFixedSize(20, 20);
    icon_label->setAlignment(Qt::AlignCenter);
    auto* text_label = new QLabel(text, button);
    text_label->setStyleSheet(QStringLiteral("font-size:14px;"));
    row->addWidget(icon_label);
    row->addWidget(text_label);
    row->addStretch(1);
    // The labels fill the button; let presses reach the button itself.
    icon_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    text_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    button->setMinimumHeight(row->sizeHint().height());

    // A click flips the state and then selects; assistive technology may
    // flip the state without any click, so the state change selects too.
    connect(button, &QPushButton::clicked, this, [this, idx] { emit page_requested(idx); });
    connect(button, &QPushButton::toggled, this,
            [this, idx](bool checked) { _on_item_toggled(idx, checked); });
    button->setEnabled(enabled);
    nav_items.emplace_back(button, text_label);
    _nav_icons.push_back(icon_label);
    _paint_item(nav_items.size() - 1);
    return button;
}

void NavRail::_paint_item(size_t i)
{
    // Labels inside a button take the application's text colour, which is
    // dark on the dark rail; give them the colours the rail's own rules
    // give text drawn by the button itself.
    QPushButton* button = nav_items[i].first;
    QString colour = QStringLiteral("color:#E5EDF5;");
    if (!button->isEnabled())
        colour = QStringLiteral("color:#5B6B7B;");
    else if (button->isChecked())
        colour = QStringLiteral("color:#FFFFFF;font-weight:600;");
    nav_items[i].second->setStyleSheet(QStringLiteral("font-size:14px;") + colour);
    _nav_icons[i]->setStyleSheet(QStringLiteral("font-size:15px;") + colour);
}

void NavRail::_on_item_toggled(int idx, bool checked)
{
    if (_selecting)
        return;
    if (checked) {
        emit page_requested(idx);
    } else if (idx == _current) {
        // Unchecking the current item leaves it the current one.
        emit page_requested(idx);
    }
}

void NavRail::select(int idx)
{
    _current = idx;
    _selecting = true;
    for (int i = 0; i < static_cast<int>(nav_items.size()); ++i) {
        QPushButton* button = nav_items[static_cast<size_t>(i)].first;
        button->setChecked(i == idx && button->isEnabled());
        _paint_item(static_cast<size_t>(i));
    }
    _selecting = false;
}

void NavRail::set_expanded(bool expanded)
{
    _expanded = expanded;
    setFixedWidth(expanded ? NAV_WIDTH_EXPANDED : NAV_WIDTH_COLLAPSED);
    nav_title->setVisible(expanded);
    collapse_btn->setText(expanded ? QStringLiteral("⟨") : QStringLiteral("⟩"));
    exit_btn->setText(expanded ? QStringLiteral("退出群聊") : QStringLiteral("退出"));
    // The rail's margins and padding leave "退出" no room in 60 pixels.
    exit_btn->setStyleSheet(expanded ? QString() : QStringLiteral("margin:8px 6px 14px 6px;padding:8px 0px;"));
    for (const auto& item : nav_items)
        item.second->setVisible(expanded);
}

} // namespace quorrin
