#pragma once

// Helpers for the chat window's tests (header only, like ui_support.h):
// a window over a real client with its seams replaced, and readers of what
// its message area shows.

#include "config/constants.h"
#include "config/files.h"
#include "network/client.h"
#include "support/net_support.h"
#include "support/ui_support.h"
#include "ui/chat_page.h"
#include "ui/chat_window.h"
#include "ui/widgets.h"

#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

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
                         [this](const QString& s) { statuses << s; });
        QObject::connect(client.get(), &ChatClient::history_received, client.get(),
                         [this](const Json&) { ++histories; });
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

    ChatPage* page() const { return window->page_chat; }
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

// The widgets of the message area, in order, without the trailing stretch.
inline std::vector<QWidget*> shown_items(const ChatWindow& window)
{
    std::vector<QWidget*> out;
    QVBoxLayout* layout = window.page_chat->msg_layout;
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* w = layout->itemAt(i)->widget())
            out.push_back(w);
    return out;
}

inline int shown_count(const ChatWindow& window)
{
    return static_cast<int>(shown_items(window).size());
}

inline QLabel* child_label(const QWidget* w, const char* object_name)
{
    return w->findChild<QLabel*>(QString::fromLatin1(object_name));
}

// A bubble's text, a notice's text, or "[image]" for a picture bubble.
inline QString item_text(const QWidget* w)
{
    if (const auto* notice = qobject_cast<const SystemNotice*>(w))
        return notice->text();
    if (child_label(w, "bubble-image"))
        return QStringLiteral("[image]");
    if (const QLabel* bubble = child_label(w, "bubble"))
        return bubble->text();
    return QStringLiteral("?");
}

inline QStringList shown_texts(const ChatWindow& window)
{
    QStringList out;
    for (const QWidget* w : shown_items(window))
        out << item_text(w);
    return out;
}

// The same without notices: what members said.
inline QStringList bubble_texts(const ChatWindow& window)
{
    QStringList out;
    for (const QWidget* w : shown_items(window))
        if (!qobject_cast<const SystemNotice*>(w))
            out << item_text(w);
    return out;
}

// The bubble's avatar: its only label of the avatar's fixed size.
inline QLabel* avatar_label(const QWidget* bubble, int size = 36)
{
    for (QLabel* label : bubble->findChildren<QLabel*>())
        if (label->minimumSize() == QSize(size, size) && label->maximumSize() == QSize(size, size))
            return label;
    return nullptr;
}

// True when the bubble is laid out as the member's own: the avatar at the
// right, beyond the text. Needs the window shown and laid out.
inline bool laid_out_as_own(const QWidget* bubble)
{
    const QLabel* avatar = avatar_label(bubble);
    const QLabel* meta = child_label(bubble, "meta");
    return avatar && meta && avatar->geometry().x() > meta->geometry().x();
}

inline QImage avatar_image(const QWidget* bubble)
{
    const QLabel* avatar = avatar_label(bubble);
    return avatar ? avatar->pixmap().toImage() : QImage();
}

} // namespace quorrin::test
