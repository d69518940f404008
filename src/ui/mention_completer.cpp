/*
 * Follows the text before the cursor and keeps a completer popup in step with it. Each text change
 * goes through typed_fragment, whose result becomes the completion prefix or hides the popup. A
 * choice reaches _insert by two ways: the completer's activated signal, or the event filter for
 * Enter and Tab. _insert reads the fragment again from the input box, so it replaces what stands
 * there at that moment.
 */
#include "ui/mention_completer.h"

#include "config/text_rules.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStringListModel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

namespace quorrin {

namespace {

// Longest stretch after "@" that is still offered completions.
inline constexpr qsizetype MAX_FRAGMENT = 24 * 2;

} // namespace

MentionCompleter::MentionCompleter(QTextEdit* input, QObject* parent)
    : QObject(parent), _input(input), _completer(new QCompleter(this)), _model(new QStringListModel(this))
{
    _completer->setModel(_model);
    // QTextEdit has no completer support of its own, so the popup is opened by complete() and the
    // chosen text is put in by _insert.
    _completer->setWidget(_input);
    _completer->setCompletionMode(QCompleter::PopupCompletion);
    _completer->setCaseSensitivity(Qt::CaseInsensitive);
    _completer->setFilterMode(Qt::MatchStartsWith);
    _completer->popup()->setAccessibleName(QStringLiteral("提到成员"));
    // Installed after the completer's own filter, so it sees the popup's
    // keys first: the completer hands Enter to the input box before it
    // completes, and the box would take it as a line break.
    _completer->popup()->installEventFilter(this);
    connect(_completer, qOverload<const QString&>(&QCompleter::activated), this, &MentionCompleter::_insert);
    connect(_input, &QTextEdit::textChanged, this, &MentionCompleter::_on_text_changed);
}

// Keeps the first of equal nicknames and the given order, and drops empty ones. The comparison is
// case-sensitive, so "Ann" and "ann" both stay, and typing "an" offers both.
void MentionCompleter::set_nicknames(const QStringList& nicknames)
{
    QStringList unique;
    for (const QString& n : nicknames)
        if (!n.isEmpty() && !unique.contains(n))
            unique << n;
    _model->setStringList(unique);
}

QStringList MentionCompleter::nicknames() const
{
    return _model->stringList();
}

std::optional<QString> MentionCompleter::typed_fragment() const
{
    const QTextCursor cursor = _input->textCursor();
    const QString block = cursor.block().text();
    const qsizetype pos = cursor.positionInBlock();
    const qsizetype at = block.lastIndexOf(QLatin1Char('@'), pos - 1);
    // In "hi @an" with the cursor at 6, the "@" is at 3 and the fragment has 6 - 3 - 1 = 2
    // characters, "an". Right after the "@" it is empty, which still counts as a fragment and
    // offers all nicknames.
    if (at < 0 || pos - at - 1 > MAX_FRAGMENT)
        return std::nullopt;
    const QString fragment = block.mid(at + 1, pos - at - 1);
    for (const QChar c : fragment)
        if (is_trim_char(c.unicode()))
            return std::nullopt;
    return fragment;
}

void MentionCompleter::_on_text_changed()
{
    const std::optional<QString> fragment = typed_fragment();
    if (!fragment || _model->rowCount() == 0) {
        _completer->popup()->hide();
        return;
    }
    _completer->setCompletionPrefix(*fragment);
    if (_completer->completionCount() == 0) {
        _completer->popup()->hide();
        return;
    }
    QRect rect = _input->cursorRect();
    QAbstractItemView* popup = _completer->popup();
    // The cursor's rectangle is far too narrow for a list, and complete() takes the popup's width
    // from it: the widest name, the scroll bar and a little room.
    rect.setWidth(popup->sizeHintForColumn(0) + popup->verticalScrollBar()->sizeHint().width() + 16);
    _completer->complete(rect);
}

bool MentionCompleter::eventFilter(QObject* watched, QEvent* event)
{
    QAbstractItemView* popup = _completer->popup();
    if (watched == popup && event->type() == QEvent::KeyPress && popup->isVisible()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab) {
            // Nothing chosen yet: the first nickname offered.
            const QModelIndex current = popup->currentIndex();
            const QString nickname = current.isValid() ? current.data(Qt::DisplayRole).toString()
                                                       : _completer->currentCompletion();
            popup->hide();
            if (!nickname.isEmpty())
                _insert(nickname);
            // Consuming the key keeps the completer and the input box from acting on it too, so
            // the nickname goes in once and no line break or tab follows.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MentionCompleter::_insert(const QString& nickname)
{
    const std::optional<QString> fragment = typed_fragment();
    if (!fragment)
        return;
    QTextCursor cursor = _input->textCursor();
    // Selects the fragment backwards from the cursor, leaving the "@" outside, so that insertText
    // replaces just the fragment: "hi @an" becomes "hi @anna ".
    cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, int(fragment->size()));
    cursor.insertText(nickname + QLatin1Char(' '));
    _input->setTextCursor(cursor);
    _completer->popup()->hide();
}

} // namespace quorrin
