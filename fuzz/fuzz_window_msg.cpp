// The chat window's handling of whatever a member's connection hands on.
// One ChatWindow over a client that is never started lives for the whole
// run (offscreen); each input, read as JSON, is given to the window as a
// message, a notice, a "joined" and its history, as the client's signals
// would. The window must show it or leave it out, never crash.

#include "fuzz_util.h"

#include "network/client.h"
#include "protocol/json.h"
#include "ui/chat_window.h"

#include <QApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorrin;

namespace {

ChatWindow* window = nullptr;
std::size_t inputs = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = fuzz::make_offscreen_home("window");
    static int app_argc = 1;
    static char name[] = "fuzz_window_msg";
    static char* app_argv[] = {name, nullptr};
    static auto* app = new QApplication(app_argc, app_argv);
    (void)app;

    QString error;
    // Never destroyed: the window must outlive nothing but the process.
    ChatClient* client = ChatClient::create(QStringLiteral("fuzz"), QStringLiteral("127.0.0.1"),
                                            QString::fromStdString(dir + "/chatlog_fuzz.db"), 1,
                                            QStringLiteral("default"), nullptr, &error)
                                 .release();
    if (!client)
        fuzz::fail(("cannot create the client: " + error.toStdString()).c_str());
    window = new ChatWindow(client, QStringLiteral("fuzz"));
    window->play_tone = [] {};
    window->confirm_leave = [](QWidget*) { return false; };
    window->show();
    // A first own id, so that both sides of the conversation are drawn.
    Json joined = Json::object();
    joined["type"] = "joined";
    joined["cid"] = 1;
    joined["history"] = Json::array();
    window->on_joined(joined);
    QApplication::processEvents();
    // Outside an event loop, widgets removed with deleteLater() would wait
    // for one forever.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<Json> value =
            parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value || !value->is_object())
        return 0;
    // Keep the conversation short, so that every input costs about the same.
    if (++inputs % 32 == 0)
        window->clear_messages();

    const ChatItem item = ChatItem::from_json(*value);
    window->on_message(item);
    window->on_system(item);
    if (const Json* history = find_member(*value, "history"); history && history->is_array()) {
        window->on_joined(*value);
        window->on_history(std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(*history)));
    } else {
        window->on_history(std::make_shared<const std::vector<ChatItem>>(std::vector<ChatItem>{item, item}));
    }
    QApplication::processEvents();
    // Outside an event loop, widgets removed with deleteLater() would wait
    // for one forever.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
