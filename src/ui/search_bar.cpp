/*
 * Turns typing and key presses in one line edit into signals and shows a match counter beside it.
 * No searching happens here: the receivers of query_changed, next_requested and previous_requested
 * do it, and set_position takes the outcome back. Esc and the close button share one path, which
 * hides the bar before closed goes out. Closing leaves the text in the field, so open can offer it
 * again, selected.
 */
#include "ui/search_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace quorrin {

SearchBar::SearchBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("search-bar"));
    // A QWidget subclass without its own paintEvent draws no style-sheet background unless this is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("search-field"));
    _field->setPlaceholderText(QStringLiteral("搜索聊天记录，Enter 下一个 / Shift+Enter 上一个"));
    _field->setClearButtonEnabled(true);
    _field->installEventFilter(this);
    _position = new QLabel(this);
    _position->setObjectName(QStringLiteral("search-position"));
    _position->setTextFormat(Qt::PlainText);
    _position->setMinimumWidth(56);
    _position->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _close_btn = new QToolButton(this);
    _close_btn->setObjectName(QStringLiteral("search-close"));
    _close_btn->setText(QStringLiteral("×"));
    _close_btn->setToolTip(QStringLiteral("关闭搜索 (Esc)"));
    row->addWidget(_field, 1);
    row->addWidget(_position);
    row->addWidget(_close_btn);

    connect(_field, &QLineEdit::textChanged, this, &SearchBar::query_changed);
    connect(_close_btn, &QToolButton::clicked, this, &SearchBar::_close);
}

void SearchBar::open()
{
    show();
    _field->setFocus(Qt::ShortcutFocusReason);
    _field->selectAll();
}

QString SearchBar::query() const
{
    return _field->text();
}

void SearchBar::set_position(int current, int total)
{
    // For example, 3 and 17 give "3/17" and a total of -1 blanks the label. A total of 0 looks at
    // the field as it is now.
    if (total > 0)
        _position->setText(QStringLiteral("%1/%2").arg(current).arg(total));
    else if (total < 0)
        _position->clear();
    else
        _position->setText(query().isEmpty() ? QString() : QStringLiteral("无结果"));
}

QString SearchBar::position_text() const
{
    return _position->text();
}

bool SearchBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _field && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            _close();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Modifiers are tested by bit, so Ctrl+Shift+Enter also goes back.
            if (key->modifiers() & Qt::ShiftModifier)
                emit previous_requested();
            else
                emit next_requested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SearchBar::_close()
{
    hide();
    emit closed();
}

} // namespace quorrin
