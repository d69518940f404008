#pragma once

// MentionCompleter: typing "@" in the input box offers the members'
// nicknames; picking one replaces what was typed after the "@" with the
// nickname and a space, so that the mention stands as a word of its own.

#include <QObject>
#include <QStringList>

#include <optional>

class QCompleter;
class QStringListModel;
class QTextEdit;

namespace quorrin {

class MentionCompleter : public QObject {
    Q_OBJECT
public:
    MentionCompleter(QTextEdit* input, QObject* parent);

    // The nicknames offered (the member's own is left out by the caller).
    void set_nicknames(const QStringList& nicknames);
    QStringList nicknames() const;
    QCompleter* completer() const { return _completer; }

    // What follows the "@" before the cursor when it may still become a
    // nickname (no blank since the "@"), or nothing.
    std::optional<QString> typed_fragment() const;

    void _insert(const QString& nickname);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_text_changed();

    QTextEdit* _input;
    QCompleter* _completer;
    QStringListModel* _model;
};

} // namespace quorrin
