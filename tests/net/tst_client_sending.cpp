// What the member sends, against a scripted server: an item leaves the
// outbox when the server relays it back, an item that an earlier
// connection handed over and the host stored is not sent again, and the
// outbox outlives the program.

#include "network/client.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// The relay frame a host sends to the group. Its cid alone decides in these tests whose message it
// is: equal to the cid given in "joined" it is the client's own, otherwise another member's, even
// with the same text.
Json own_message(int cid, const char* text)
{
    return Json{{"type", "message"}, {"cid", cid}, {"nickname", "tester"}, {"kind", "text"}, {"text", text},
                {"ts", 100.0}};
}

// A history row as the host stored it. The id is fixed at 1, so one history can hold only one such
// row.
Json stored_row(int cid, const char* text)
{
    return Json{{"id", 1}, {"room", "default"}, {"cid", cid}, {"nickname", "tester"}, {"kind", "text"},
                {"text", text}, {"image", nullptr}, {"avatar", nullptr}, {"ts", 50.0}};
}

// A client with a recorder that also notes the outbox's signals, in
// order with the others.
struct Rig : ClientRig {
    // The ids in order of arrival; the matching "delivered" entry in rec->events gives their place
    // among the other signals.
    QList<qulonglong> delivered;
    // Kept out of rec->events, so the event lists compared below never mention an added item.
    QList<ChatClient::PendingItem> added;

    bool make()
    {
        // The base must create client and recorder first, since both are ends of the connections
        // below. A second make() after the client is reset therefore connects again.
        if (!ClientRig::make())
            return false;
        QObject::connect(client.get(), &ChatClient::pending_delivered, rec.get(), [this](qulonglong id) {
            delivered << id;
            rec->events << QStringLiteral("delivered");
        });
        QObject::connect(client.get(), &ChatClient::pending_added, rec.get(),
                         [this](qulonglong id, const ChatItem& item) { added << ChatClient::PendingItem{id, item}; });
        return true;
    }
    // Replaces conn, so a second call serves the client's reconnect. False when no connection
    // comes within 10 s or the first step of the handshake fails.
    bool accept_and_join(int cid, const Json& history = Json::array())
    {
        conn = listener.accept_one(10000);
        return conn && conn->read_type("join") && conn->send_msg(joined_msg(cid, history));
    }
    ~Rig()
    {
        // The lists above are destroyed before the base's members, so the client has to go first:
        // a signal from it would otherwise append to a dead list.
        client.reset();
    }
};

} // namespace

class TestClientSending : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void relayed_message_settles_its_item();
    void stored_before_the_connection_died_is_not_sent_again();
    void outbox_outlives_the_client();
    void frames_keep_their_order();
};

void TestClientSending::initTestCase()
{
    // Static, so the directory stays until the program ends and the path in the environment is
    // valid for every test.
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestClientSending::relayed_message_settles_its_item()
{
    Rig rig;
    QVERIFY(rig.make());
    rig.client->start();
    QVERIFY(rig.accept_and_join(4));
    QTRY_VERIFY(rig.rec->events.contains("history"));
    rig.client->send_text(QStringLiteral("你好"));
    // Shown as pending before send_text returned.
    QCOMPARE(rig.added.size(), 1);
    QCOMPARE(rig.added[0].item.text, std::optional<std::string>("你好"));
    const qulonglong id = rig.added[0].outbox_id;
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "你好"}}));

    // Another member's message of the same text settles nothing.
    QVERIFY(rig.conn->send_msg(own_message(5, "你好")));
    QTRY_COMPARE(rig.rec->messages.size(), 1);
    QCOMPARE(rig.client->pending_count(), std::size_t(1));
    // Taken after the other member's message was counted, so only what the client's own relay
    // causes is compared.
    const qsizetype seen = rig.rec->events.size();
    QVERIFY(rig.conn->send_msg(own_message(4, "你好")));
    // The item settles before the message is announced; the reverse order fails here.
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"delivered", "message"}));
    QCOMPARE(rig.delivered, QList<qulonglong>{id});
    QCOMPARE(rig.client->pending_count(), std::size_t(0));
}

void TestClientSending::stored_before_the_connection_died_is_not_sent_again()
{
    Rig rig;
    QVERIFY(rig.make());
    rig.client->start();
    QVERIFY(rig.accept_and_join(4));
    QTRY_VERIFY(rig.rec->events.contains("history"));
    rig.client->send_text(QStringLiteral("stored"));
    rig.client->send_text(QStringLiteral("lost"));
    // Reading both frames proves that both items were handed over before the connection closes.
    QCOMPARE(rig.conn->read_json()->at("text"), Json("stored"));
    QCOMPARE(rig.conn->read_json()->at("text"), Json("lost"));
    const qulonglong stored_id = rig.added[0].outbox_id;
    // The host kept the first and died before relaying anything.
    rig.conn->close();
    QTRY_VERIFY(rig.rec->events.contains("disconnected"));
    QCOMPARE(rig.client->pending_count(), std::size_t(2));

    const qsizetype seen = rig.rec->events.size();
    // The new connection has cid 9 while the row carries 4, the cid "stored" was sent under, so
    // the item must be matched by its earlier cid. "lost" has no row.
    QVERIFY(rig.accept_and_join(9, Json::array({stored_row(4, "stored")})));
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"connecting", "connected", "joined", "delivered", "history"}));
    QCOMPARE(rig.delivered, QList<qulonglong>{stored_id});
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "lost"}}));
    QVERIFY(rig.conn->silent_for(300));
    // "lost" went out again but was not relayed back, so it still counts as pending.
    QCOMPARE(rig.client->pending_count(), std::size_t(1));
}

void TestClientSending::outbox_outlives_the_client()
{
    Rig rig;
    QVERIFY(rig.make());
    // start() has not been called, so both items can only go to the outbox.
    rig.client->send_text(QStringLiteral("写于离线时"));
    rig.client->send_image(QStringLiteral("QUJD"), QStringLiteral("a.png"));
    rig.client.reset();

    // The next run of the program, on the same chat log.
    QVERIFY(rig.make());
    // Read before start(), so the items come from storage and not from a host.
    const std::vector<ChatClient::PendingItem> items = rig.client->pending_items();
    QCOMPARE(items.size(), std::size_t(2));
    QCOMPARE(items[0].item.text, std::optional<std::string>("写于离线时"));
    QVERIFY(items[1].item.is_picture());
    QCOMPARE(items[1].item.image, std::string("QUJD"));
    QCOMPARE(items[1].item.name, std::string("a.png"));
    rig.client->start();
    QVERIFY(rig.accept_and_join(1));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "写于离线时"}}));
    QCOMPARE(rig.conn->read_json(),
             std::optional<Json>(Json{{"type", "image"}, {"data", "QUJD"}, {"name", "a.png"}}));
}

void TestClientSending::frames_keep_their_order()
{
    Rig rig;
    QVERIFY(rig.make());
    rig.client->start();
    QVERIFY(rig.accept_and_join(2));
    QTRY_VERIFY(rig.rec->events.contains("history"));
    // Two distinct colours show that the later avatar neither replaces the earlier one nor
    // overtakes the messages between them.
    const Json red{{"mode", "color"}, {"color", "#E53935"}, {"image", ""}};
    const Json blue{{"mode", "color"}, {"color", "#0EA5E9"}, {"image", ""}};
    rig.client->update_avatar(red);
    rig.client->send_text(QStringLiteral("一"));
    rig.client->send_image(QStringLiteral("QUJD"), QStringLiteral("二.png"));
    rig.client->update_avatar(blue);
    rig.client->send_text(QStringLiteral("三"));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "avatar"}, {"avatar", red}}));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "一"}}));
    QCOMPARE(rig.conn->read_json()->at("name"), Json("二.png"));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "avatar"}, {"avatar", blue}}));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "三"}}));
    QVERIFY(rig.conn->silent_for(200));
}

QTEST_GUILESS_MAIN(TestClientSending)
#include "tst_client_sending.moc"
