#pragma once

// Helpers for the chat window's tests (header only, like ui_support.h):
// a window over a real client with its seams replaced, and readers of what
// its message area shows, through its model and view.

#include "config/constants.h"
#include "config/files.h"
#include "network/client.h"
#include "support/net_support.h"
#include "support/ui_support.h"
#include "ui/chat_page.h"
#include "ui/chat_window.h"
#include "ui/message_model.h"
#include "ui/message_view.h"

#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

namespace quorrin::test {

// A client (not started) and a chat window over it, with the three seams
// recorded instead of asking, opening or playing anything.
struct WindowRig {
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<ChatWindow> window;
    int tones = 0;
    int leave_questions = 0;
    bool leave_answer = false;
    int drop_questions = 0;      // asked whether to drop unsent items
    bool drop_answer = true;
    std::optional<QString> picked_file;
    QStringList statuses;   // every status word the client emitted, in order
    int histories = 0;      // histories the client handed over

    // `db_dir` must outlive the rig.
    bool build(const QTemporaryDir& db_dir, const QString& nickname, std::uint16_t port,
               const std::optional<QString>& join_address = std::nullopt,
               const Json& avatar = nullptr, const QString& db_name = QStringLiteral("member.db"))
    {
        QString error;
        client = ChatClient::create(nickname, QStringLiteral("127.0.0.1"), db_dir.filePath(db_name),
                                    port, QString::fromUtf8(DEFAULT_ROOM), avatar, &error);
        if (!client)
            return false;
        window = std::make_unique<ChatWindow>(client.get(), nickname + QStringLiteral("@test"),
                                              join_address);
        // Connected after the window, so that the window has handled an
        // event by the time it is counted here.
        QObject::connect(client.get(), &ChatClient::status_changed, client.get(),
                         [this](ConnStatus s) { statuses << QString::fromLatin1(to_word(s)); });
        QObject::connect(client.get(), &ChatClient::history_received, client.get(),
                         [this](const SharedChatItems&) { ++histories; });
        window->play_tone = [this] { ++tones; };
        window->confirm_leave = [this](QWidget*) {
            ++leave_questions;
            return leave_answer;
        };
        window->confirm_drop_pending = [this](QWidget*, std::size_t) {
            ++drop_questions;
            return drop_answer;
        };
        window->choose_image_file = [this](QWidget*) { return picked_file; };
        return true;
    }

    ~WindowRig()
    {
        if (client)
            client->stop();
        window.reset();
    }

    ChatPage* page() const { return window->findChild<ChatPage*>(QStringLiteral("chat-page")); }
};

// For test classes that play the server of a chat window's client
// (derive from it beside QObject): a data folder for the whole test case,
// and a fresh profile, database folder and listener for every test.
class ScriptedWindowFixture {
protected:
    // From initTestCase(), before the first use of QStandardPaths.
    void _start_case() { _home = std::make_unique<TempDataHome>(); }

    // From init(). False when the listener cannot listen.
    bool _start_test()
    {
        QFile::remove(profile_path());
        _dir = std::make_unique<QTemporaryDir>();
        _listener = std::make_unique<RawListener>();
        _conn.reset();
        return _listener->listen();
    }

    // Shows the rig's window over a client connected to the listener, and
    // reads the client's join and its request for the member list.
    bool _connect(WindowRig& rig, const Json& avatar = nullptr)
    {
        if (!rig.build(*_dir, QStringLiteral("小明"), _listener->port(), std::nullopt, avatar))
            return false;
        rig.window->show();
        if (!QTest::qWaitForWindowExposed(rig.window.get()))
            return false;
        rig.client->start();
        _conn = _listener->accept_one();
        // The window asks for the member list right after its join.
        return _conn && _conn->read_type("join").has_value() && _conn->read_type("members").has_value();
    }

    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<RawListener> _listener;
    std::unique_ptr<RawFrameConn> _conn;
};

// The window's conversation page.
inline ChatPage* chat_page_of(const ChatWindow& window)
{
    return window.findChild<ChatPage*>(QStringLiteral("chat-page"));
}

// Its message area, and the rows it shows.
inline MessageView* message_view_of(const ChatWindow& window)
{
    return window.findChild<MessageView*>(QStringLiteral("msg-area"));
}

inline MessageModel* message_model_of(const ChatWindow& window)
{
    MessageView* view = message_view_of(window);
    return view ? view->messages() : nullptr;
}

// One row of the message area, as a test sees it: which window and which
// row (by the model's id, which stays with the row as others come and go).
struct ShownItem {
    const ChatWindow* window = nullptr;
    quint64 id = 0;

    const MessageRow* row() const { return window ? message_model_of(*window)->find(id) : nullptr; }
    int index() const { return window ? message_model_of(*window)->index_of(id) : -1; }
    bool operator==(const ShownItem& other) const { return id == other.id && window == other.window; }
};

// The rows of the message area, in order.
inline std::vector<ShownItem> shown_items(const ChatWindow& window)
{
    std::vector<ShownItem> out;
    const MessageModel* model = message_model_of(window);
    for (int i = 0; i < model->rowCount(); ++i)
        out.push_back(ShownItem{&window, model->row(i)->id});
    return out;
}

inline int shown_count(const ChatWindow& window)
{
    return message_model_of(window)->rowCount();
}

inline bool is_notice(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row && row->kind == MessageRow::Kind::notice;
}

inline bool has_picture(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row && row->kind == MessageRow::Kind::picture;
}

// A bubble's text, a notice's text, or "[image]" for a picture bubble.
inline QString item_text(const ShownItem& item)
{
    const MessageRow* row = item.row();
    if (!row)
        return QStringLiteral("?");
    if (row->kind == MessageRow::Kind::picture)
        return QStringLiteral("[image]");
    return row->text;
}

// The line above a bubble: "nickname  HH:MM".
inline QString meta_text(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row ? row->nickname + QStringLiteral("  ") + row->time : QString();
}

inline bool is_pending(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row && row->pending;
}

inline bool is_mention(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row && row->mention;
}

inline QStringList shown_texts(const ChatWindow& window)
{
    QStringList out;
    for (const ShownItem& item : shown_items(window))
        out << item_text(item);
    return out;
}

// The same without notices: what members said.
inline QStringList bubble_texts(const ChatWindow& window)
{
    QStringList out;
    for (const ShownItem& item : shown_items(window))
        if (!is_notice(item))
            out << item_text(item);
    return out;
}

// Where the row's parts are drawn, in the message area's viewport.
inline RowGeometry item_geometry(const ShownItem& item)
{
    return message_view_of(*item.window)->row_geometry(item.index());
}

// True when the bubble is laid out as the member's own: the avatar at the
// right, beyond the text.
inline bool laid_out_as_own(const ShownItem& item)
{
    if (!item.row() || is_notice(item))
        return false;
    const RowGeometry g = item_geometry(item);
    return g.avatar.x() > g.meta.x();
}

// The avatar the row is drawn with, at the message area's density.
inline QImage avatar_image(const ShownItem& item)
{
    const MessageRow* row = item.row();
    if (!row)
        return QImage();
    const MessageView* view = message_view_of(*item.window);
    return view->painter_delegate()->avatar(*row, view->viewport()->devicePixelRatioF()).toImage();
}

// The picture a picture bubble shows, at bubble size (null for others).
inline QImage shown_picture(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row ? row->bubble_picture : QImage();
}

// The size a picture bubble has, its pixels there or not (layout pixels).
inline QSize picture_size(const ShownItem& item)
{
    const MessageRow* row = item.row();
    return row ? row->picture_size : QSize();
}

// What the message area shows, as pixels.
inline QImage grab_messages(const ChatWindow& window)
{
    return message_view_of(window)->viewport()->grab().toImage();
}

} // namespace quorrin::test
