// The typed items: what the lenient readers make of anything a peer may
// send, the exact bytes of the writers, and delivery of the types through
// queued connections between threads.

#include "network/client.h"
#include "protocol/messages.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <thread>

using namespace quorrin;

// Checks how chat items, avatars and status words are read from JSON or text and written back.
// Most tests are table driven: a _data() slot fills the rows, and the slot of the same name reads
// a value and compares it, often after a round trip through the writer. Malformed input must give
// defaults or an empty optional instead of an error. The last test sends items from a second
// thread and checks that they arrive, in full, on the test thread.
Q_DECLARE_METATYPE(quorrin::ChatItem::Kind)

namespace {

// Text that does not parse becomes a null value, so a typing mistake in a row looks to the readers
// like input that is not an object. Check the row's JSON first when a case fails oddly.
Json parsed(const QByteArray& text)
{
    const std::optional<Json> value = parse_json(text.toStdString());
    return value ? *value : Json();
}

} // namespace

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    void chat_item_reader_data();
    void chat_item_reader();
    void chat_item_writer_bytes_data();
    void chat_item_writer_bytes();
    void item_key_data();
    void item_key();
    void history_keeps_objects_in_order();
    void avatar_reader_data();
    void avatar_reader();
    void words_data();
    void words();
    void mode_words_data();
    void mode_words();
    void items_cross_threads_through_queued_connections();
};

void TestMessages::chat_item_reader_data()
{
    QTest::addColumn<QByteArray>("json");
    // The kind is stored in the table as a QVariant and fetched back by type, which is what the
    // Q_DECLARE_METATYPE above is for.
    QTest::addColumn<ChatItem::Kind>("kind");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<bool>("has_text");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("image");
    using K = ChatItem::Kind;
    QTest::newRow("text") << QByteArray(R"({"type": "message", "nickname": "小明", "kind": "text", "text": "你好"})")
                          << K::text << "小明" << true << "你好" << QByteArray();
    QTest::newRow("picture") << QByteArray(R"({"kind": "image", "image": "iVBO", "name": "a.png"})") << K::picture
                             << "" << false << "" << QByteArray("iVBO");
    // A picture needs non-empty data. Without it the item falls back to a text, and since no text
    // was sent, that stays absent, which is not the same as an empty string.
    QTest::newRow("picture without data is a text") << QByteArray(R"({"kind": "image", "image": ""})") << K::text
                                                    << "" << false << "" << QByteArray();
    QTest::newRow("picture data not text") << QByteArray(R"({"kind": "image", "image": 5})") << K::text << "" << false
                                           << "" << QByteArray();
    QTest::newRow("notice by type") << QByteArray(R"({"type": "system", "text": "小刚 加入了群聊"})") << K::notice
                                    << "" << true << "小刚 加入了群聊" << QByteArray();
    // The system kind wins over the image: the item is a notice and its image stays empty even
    // though data was sent.
    QTest::newRow("notice by kind") << QByteArray(R"({"kind": "system", "text": "x", "image": "iVBO"})") << K::notice
                                    << "" << true << "x" << QByteArray();
    QTest::newRow("kind not text") << QByteArray(R"({"kind": 1, "text": "t"})") << K::text << "" << true << "t"
                                   << QByteArray();
    QTest::newRow("fields of the wrong type") << QByteArray(R"({"nickname": ["a"], "text": {"b": 1}})") << K::text
                                              << "" << false << "" << QByteArray();
    QTest::newRow("not an object") << QByteArray("[1, 2]") << K::text << "" << false << "" << QByteArray();
}

void TestMessages::chat_item_reader()
{
    QFETCH(QByteArray, json);
    QFETCH(ChatItem::Kind, kind);
    QFETCH(QString, nickname);
    QFETCH(bool, has_text);
    QFETCH(QString, text);
    QFETCH(QByteArray, image);
    const ChatItem item = ChatItem::from_json(parsed(json));
    QCOMPARE(item.kind, kind);
    QCOMPARE(QString::fromStdString(item.nickname), nickname);
    QCOMPARE(item.text.has_value(), has_text);
    // The optional may be dereferenced only when it holds a text, and QCOMPARE above has already
    // ended the test if the two disagree.
    if (has_text)
        QCOMPARE(QString::fromStdString(*item.text), text);
    QCOMPARE(QByteArray::fromStdString(item.image), image);
    // The reader that takes the picture's text out of the value reads the
    // same item, and leaves everything but that text in place.
    Json given = parsed(json);
    // std::move selects the overload that may take from its argument. given is looked at again
    // afterwards on purpose, to see what was left behind.
    QCOMPARE(ChatItem::from_json(std::move(given)), item);
    Json expected_rest = parsed(json);
    // What remains under "image" after the move is left open, so the key is removed from both
    // sides. For other kinds nothing may be touched: the notice that came with "iVBO" must still
    // have it.
    if (item.is_picture()) {
        given.erase("image");
        expected_rest.erase("image");
    }
    QCOMPARE(given, expected_rest);
}

// Each row is both the input and the expected output, so it must be in the writer's exact form:
// its key order, a space after each colon and comma, and a whole-number time with ".0".
void TestMessages::chat_item_writer_bytes_data()
{
    QTest::addColumn<QByteArray>("json");
    // The bodies the host relays, byte for byte.
    QTest::newRow("text") << QByteArray(
            R"({"type": "message", "cid": 3, "nickname": "小明", "kind": "text", "text": "你好\n\"", "ts": 1700000000.0, )"
            R"("avatar": {"mode": "color", "color": "#EF4444", "image": ""}})");
    QTest::newRow("picture") << QByteArray(
            R"({"type": "message", "cid": 4, "nickname": "b", "kind": "image", "image": "iVBORw0KGgo=", "name": "cat.png", )"
            R"("ts": 1700000000.25, "avatar": {"mode": "auto", "color": "#1565C0", "image": ""}})");
    // No cid, nickname, kind or avatar may appear here: fields the item was not given are left
    // out, not written as null or empty.
    QTest::newRow("notice") << QByteArray(R"({"type": "system", "text": "b 离开了群聊", "ts": 12.5})");
}

void TestMessages::chat_item_writer_bytes()
{
    QFETCH(QByteArray, json);
    const ChatItem item = ChatItem::from_json(parsed(json));
    QCOMPARE(QByteArray::fromStdString(to_line(item.to_json())), json);
}

void TestMessages::item_key_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("keyed");
    QTest::newRow("message") << QByteArray(R"({"cid": 2, "ts": 5.5})") << true;
    QTest::newRow("no time") << QByteArray(R"({"cid": 2})") << false;
    QTest::newRow("time not a number") << QByteArray(R"({"cid": 2, "ts": "5"})") << false;
    QTest::newRow("id not a number") << QByteArray(R"({"cid": "2", "ts": 5.5})") << false;
    // Both numbers are present, yet a notice gets no key; being a notice decides it before the
    // fields do.
    QTest::newRow("notice") << QByteArray(R"({"type": "system", "cid": 2, "ts": 5.5})") << false;
}

void TestMessages::item_key()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, keyed);
    const auto key = ChatItem::from_json(parsed(json)).key();
    QCOMPARE(key.has_value(), keyed);
    // The expected pair is cid and then ts, both as doubles. It is fixed here, so another keyed
    // row must use 2 and 5.5 or bring its own columns.
    if (keyed)
        QCOMPARE(*key, std::make_pair(2.0, 5.5));
}

void TestMessages::history_keeps_objects_in_order()
{
    // The 7 in the middle is not an object and is skipped without ending the list, so two items
    // remain, in the order sent.
    const Json rows = parsed(R"([{"id": 1, "text": "a"}, 7, {"id": 2, "text": "b"}])");
    const std::vector<ChatItem> items = chat_items_from_json(rows);
    QCOMPARE(items.size(), std::size_t(2));
    QCOMPARE(items[0].id, std::optional<std::int64_t>(1));
    QCOMPARE(*items[1].text, std::string("b"));
    QVERIFY(chat_items_from_json(Json("x")).empty());
    // rows is const, so moving from it would still pick the copying overload. A copy that may be
    // changed is needed to run the one that takes the values out.
    Json taken = rows;
    QCOMPARE(chat_items_from_json(std::move(taken)), items);
}

void TestMessages::avatar_reader_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("is_image");
    const QByteArray fallback = R"({"mode": "auto", "color": "#1565C0", "image": ""})";
    QTest::newRow("not an object") << QByteArray("5") << fallback << false;
    QTest::newRow("missing keys") << QByteArray(R"({"mode": "color"})")
                                  << QByteArray(R"({"mode": "color", "color": "#1565C0", "image": ""})") << false;
    // Only missing keys are filled with defaults. Values of an unexpected type are kept and
    // written back, even null, while the key order is always mode, color, image.
    QTest::newRow("values kept as sent") << QByteArray(R"({"image": 3, "color": null, "mode": "x"})")
                                         << QByteArray(R"({"mode": "x", "color": null, "image": 3})") << false;
    QTest::newRow("picture") << QByteArray(R"({"mode": "image", "image": "iVBO"})")
                             << QByteArray(R"({"mode": "image", "color": "#1565C0", "image": "iVBO"})") << true;
    // The mode alone does not make an image avatar; the picture must be there as well.
    QTest::newRow("picture mode without one") << QByteArray(R"({"mode": "image"})")
                                              << QByteArray(R"({"mode": "image", "color": "#1565C0", "image": ""})")
                                              << false;
}

void TestMessages::avatar_reader()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, written);
    QFETCH(bool, is_image);
    const Avatar avatar = Avatar::from_json(parsed(json));
    QCOMPARE(QByteArray::fromStdString(to_line(avatar.to_json())), written);
    QCOMPARE(avatar.is_image(), is_image);
    // Reading back what was written must change nothing, so an avatar can be passed on repeatedly
    // without drifting.
    QCOMPARE(avatar.to_json(), Avatar::from_json(avatar.to_json()).to_json());
}

void TestMessages::words_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("status");   // -1: no status
    QTest::newRow("connecting") << "connecting" << int(ConnStatus::connecting);
    QTest::newRow("connected") << "connected" << int(ConnStatus::connected);
    QTest::newRow("disconnected") << "disconnected" << int(ConnStatus::disconnected);
    QTest::newRow("other") << "Connected" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestMessages::words()
{
    QFETCH(QString, word);
    QFETCH(int, status);
    const std::string text = word.toStdString();
    const std::optional<ConnStatus> read = conn_status_from_word(text);
    // The table uses -1 for "no status", which works only while no enumerator has a negative
    // value. The same holds for the modes below.
    QCOMPARE(read.has_value(), status >= 0);
    if (read) {
        QCOMPARE(int(*read), status);
        // Also checks the way back, so the two conversion functions cannot come to use different
        // words.
        QCOMPARE(std::string(to_word(*read)), text);
    }
}

void TestMessages::mode_words_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("mode");   // -1: a word the program does not write
    QTest::newRow("host") << "host" << int(ConnMode::host);
    // The word for ConnMode::join is "client". The row after this one makes sure that the
    // enumerator's own name is not accepted in its place.
    QTest::newRow("client") << "client" << int(ConnMode::join);
    QTest::newRow("join is not a stored word") << "join" << -1;
    QTest::newRow("upper case") << "Host" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestMessages::mode_words()
{
    QFETCH(QString, word);
    QFETCH(int, mode);
    const std::string text = word.toStdString();
    const std::optional<ConnMode> read = conn_mode_from_word(text);
    QCOMPARE(read.has_value(), mode >= 0);
    if (read) {
        QCOMPARE(int(*read), mode);
        QCOMPARE(std::string(to_word(*read)), text);
    }
}

void TestMessages::items_cross_threads_through_queued_connections()
{
    // The client's worker emits from its own thread; a type Qt cannot
    // queue would never reach the window's slots.
    QTemporaryDir dir;
    // dir is declared before the client and so destroyed after it; the folder with m.db stays in
    // place as long as the client exists.
    QVERIFY(dir.isValid());
    std::unique_ptr<ChatClient> client =
            ChatClient::create(QStringLiteral("t"), QStringLiteral("127.0.0.1"), dir.filePath("m.db"), 1);
    QVERIFY(client);
    // As the context object it decides where the lambdas run: in the thread it lives in, which is
    // the test's.
    QObject receiver;
    std::vector<ChatItem> history;
    std::optional<ChatItem> message;
    QThread* const test_thread = QThread::currentThread();
    // Gathered with &=, so one call on the wrong thread is remembered even if later ones are
    // right.
    bool on_test_thread = true;
    QObject::connect(client.get(), &ChatClient::history_received, &receiver,
                     [&](const SharedChatItems& items) {
                         on_test_thread &= QThread::currentThread() == test_thread;
                         history = *items;
                     }, Qt::QueuedConnection);
    QObject::connect(client.get(), &ChatClient::message_received, &receiver, [&](const ChatItem& item) {
        on_test_thread &= QThread::currentThread() == test_thread;
        message = item;
    }, Qt::QueuedConnection);

    const ChatItem sent = ChatItem::from_json(parsed(R"({"cid": 3, "nickname": "小明", "kind": "image", )"
                                                     R"("image": "iVBO", "ts": 2.5, "avatar": {"mode": "color"}})"));
    // A std::thread, whose join the thread checker sees.
    std::thread worker([&] {
        // The queued event holds a copy of the shared pointer, not of the list, so the items stay
        // alive after the worker has ended.
        emit client->history_received(std::make_shared<const std::vector<ChatItem>>(std::vector<ChatItem>{sent, sent}));
        emit client->message_received(sent);
    });
    // No lambda has run when this returns, because queued calls wait for the test thread's event
    // loop, which turns only in QTRY_VERIFY below.
    worker.join();
    // Waiting for the message is enough for both: the history was posted first to the same
    // receiver and is delivered first.
    QTRY_VERIFY(message.has_value());
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(history, (std::vector<ChatItem>{sent, sent}));
    QCOMPARE(message, std::optional<ChatItem>(sent));
    QVERIFY(on_test_thread);
}

// The guiless main still creates a QCoreApplication, whose event handling the queued delivery
// above depends on.
QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
