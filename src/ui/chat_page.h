#pragma once

// ChatPage: the conversation page of the chat window: the top bar with the
// connection status (and, for a host, the address to share), the message
// area and the input row.

#include <QString>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace quorrin {

class ChatPage : public QWidget {
    Q_OBJECT
public:
    ChatPage(const std::optional<QString>& join_address, QWidget* parent);

    // Sets the dot's colour ("#RRGGBB") and the status text.
    void set_status(const QString& color, const QString& text);
    // Shows a passing note (an error) on the status line instead of the
    // status text, for note_ms or until the status changes or the note is
    // cleared; then the status text returns. The dot keeps its colour.
    void show_note(const QString& text);
    void clear_note();
    int note_ms = 5000;

    // Appends w to the message area; with `scroll` the area then moves to
    // its end, also once the new item has been laid out.
    void add_widget(QWidget* w, bool scroll);
    void scroll_to_end();
    // Leaves the view where it is from now on, also while items are laid out.
    void release_end();
    // Schedules every item for deletion; the trailing stretch stays.
    void clear_items();
    int item_count() const;   // items shown, without the trailing stretch

    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* topbar = nullptr;
    QLabel* dot = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* members_btn = nullptr;   // "在线 N"; hidden until a member list came
    QLabel* addr_label = nullptr;   // host mode only
    QPushButton* reconnect_btn = nullptr;
    QHBoxLayout* body = nullptr;   // the message area, and beside it the member panel
    QScrollArea* scroll = nullptr;
    QWidget* msg_container = nullptr;
    QVBoxLayout* msg_layout = nullptr;
    QPushButton* img_btn = nullptr;
    QTextEdit* input = nullptr;
    QPushButton* send_btn = nullptr;

signals:
    void send_requested();        // Enter in the input box, or "发送"
    void image_requested();       // "图片"
    void reconnect_requested();   // "重连"
    void members_requested();     // "在线 N"

private:
    // True while the view should stay at the end as the content grows:
    // set by every scrolling append, cleared when the user scrolls.
    bool _stick_to_end = false;
    QString _status_text;     // what the status line shows without a note
    QTimer* _note = nullptr;  // running while a note is shown
};

} // namespace quorrin
