#pragma once

// SearchBar: the field over the conversation that searches the chat log:
// what to look for, where the current match is ("3/17"), and keys to move
// between matches (Enter, Shift+Enter) and to close it (Esc).

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quorrin {

class SearchBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchBar(QWidget* parent = nullptr);

    // Shows the bar and puts the cursor in its field, the text selected.
    void open();
    QString query() const;
    // "current/total"; with no match "无结果" (or nothing for an empty query);
    // nothing either while the count is not known yet (total < 0).
    void set_position(int current, int total);
    QString position_text() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void query_changed(const QString& query);
    void next_requested();       // Enter
    void previous_requested();   // Shift+Enter
    void closed();               // Esc or the close button; the bar is hidden

private:
    void _close();

    QLineEdit* _field = nullptr;
    QLabel* _position = nullptr;
    QToolButton* _close_btn = nullptr;
};

} // namespace quorrin
