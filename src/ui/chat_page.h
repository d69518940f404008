#pragma once

// ChatPage: the conversation page of the chat window: the top bar with the
// connection status (and, for a host, the address to share), the message
// area and the input row.

#include "ui/chat_input.h"
#include "ui/message_model.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace quorrin {

class AttachmentStrip;
class MessageView;
class SearchBar;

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

    // Appends a row to the message area; with `scroll` the area then moves
    // to its end and stays there as rows arrive. Returns the row's id.
    quint64 add_row(MessageRow row, bool scroll);
    // The same for rows that arrived together: added in one go.
    std::vector<quint64> add_rows(std::vector<MessageRow> rows, bool scroll);
    // Adds older rows above everything. Unless the area follows its end,
    // the rows in sight stay where they are, also at its very top.
    std::vector<quint64> add_older_rows(std::vector<MessageRow> rows);
    bool remove_row(quint64 id);
    // Moves these rows, in this order, below every other.
    void move_rows_to_end(const std::vector<quint64>& ids);
    // The row with `id` while the area shows it, else nullptr.
    const MessageRow* find_row(quint64 id) const;
    void scroll_to_end();
    // Leaves the view where it is from now on, also while items are laid out.
    void release_end();
    void clear_items();
    int item_count() const;
    // The message area, for what works on it as a whole (the search,
    // pictures decoded for its rows).
    MessageView* message_area() const { return _view; }

    // "在线 N" for the member list just received, or hidden while the
    // count is not known (not connected).
    void show_online(int count);
    void hide_online();

    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* topbar = nullptr;
    QLabel* dot = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* members_btn = nullptr;   // "在线 N"; hidden until a member list came
    QLabel* addr_label = nullptr;   // host mode only
    QPushButton* search_btn = nullptr;   // opens the search field
    QPushButton* reconnect_btn = nullptr;
    QHBoxLayout* body = nullptr;   // the message area, and beside it the member panel
    SearchBar* search_bar = nullptr;   // over the message area; hidden until opened
    // Pictures pasted or dropped, waiting above the input box for "发送".
    AttachmentStrip* strip = nullptr;
    QPushButton* img_btn = nullptr;
    ChatInput* input = nullptr;
    QPushButton* send_btn = nullptr;

signals:
    void send_requested();        // Enter in the input box, or "发送"
    void image_requested();       // "图片"
    void reconnect_requested();   // "重连"
    void members_requested();     // "在线 N"
    void search_requested();      // the search button
    // The user is at the top of the message area and goes on up (it
    // reached its top, or the wheel turns up there).
    void older_wanted();

private:
    MessageView* _view = nullptr;     // the message area
    MessageModel* _model = nullptr;   // what it shows
    QString _status_text;     // what the status line shows without a note
    QTimer* _note = nullptr;  // running while a note is shown
};

} // namespace quorrin
