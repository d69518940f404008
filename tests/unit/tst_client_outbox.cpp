// The member's outbox file: what survives a restart, how items are settled
// by the relayed message or by a later history, and what happens to a file
// that cannot be read.

#include "network/client_outbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;

// The last test carries this enum in a QTest data column, and addColumn and QFETCH move values
// through Qt's metatype system. The macro belongs at global scope, outside the namespace below, so
// the type is written with its full name.
Q_DECLARE_METATYPE(quorrin::ChatItem::Kind)

namespace {

// `key` names the field that carries the content: a text goes under "text", a picture's data under
// "image". The fixed ts plays no part in what the tests expect of a match.
Json relayed(int cid, const char* kind, const char* key, const std::string& value)
{
    return Json{{"type", "message"}, {"cid", cid}, {"nickname", "小明"}, {"kind", kind}, {key, value}, {"ts", 1.5}};
}

// Both content fields start as null and one is then overwritten through `key`, so the row keeps
// both fields as a stored one does. The id is 1 in every row, even when a test puts two rows in
// one array, so no expectation may rest on it.
Json history_row(int cid, const char* kind, const char* key, const std::string& value)
{
    Json row{{"id", 1}, {"room", "default"}, {"cid", cid}, {"nickname", "小明"}, {"kind", kind},
             {"text", nullptr}, {"image", nullptr}, {"ts", 2.5}};
    row[key] = value;
    return row;
}

// Directories and hidden files are left out of the list, so a count of 1 speaks of ordinary files
// only.
QStringList files_in(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files, QDir::Name);
}

// A file that cannot be opened gives the same empty array as an empty file. The callers compare
// with content that is not empty, so a missing file fails there.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test that needs a file makes its own QTemporaryDir, so no test depends on what another left
// behind and their order does not matter.
class TestClientOutbox : public QObject {
    Q_OBJECT
private slots:
    void path_beside_the_log();
    void items_survive_a_restart();
    void empty_outbox_leaves_no_file();
    void relayed_message_settles_the_oldest_match();
    void history_settles_what_an_earlier_connection_handed_over();
    void history_of_the_same_connection_changes_nothing();
    void unusable_file_is_set_aside_data();
    void unusable_file_is_set_aside();
    void pending_items_as_the_window_shows_them_data();
    void pending_items_as_the_window_shows_them();
};

void TestClientOutbox::path_beside_the_log()
{
    // The ".db" ending is replaced, not extended; the path without it, checked next, simply gets
    // the suffix appended.
    QCOMPARE(ClientOutbox::path_for_log("/d/data/chatlog_26_1_2_3.db"),
             QStringLiteral("/d/data/chatlog_26_1_2_3.outbox.json"));
    QCOMPARE(ClientOutbox::path_for_log("/d/member"), QStringLiteral("/d/member.outbox.json"));
}

void TestClientOutbox::items_survive_a_restart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("m.outbox.json");
    std::uint64_t first_id = 0;
    {
        // This scope destroys the first box before the second one opens the path, so all that
        // `again` knows must have come from the file. One item is handed over and one left
        // waiting, to cover both states.
        ClientOutbox box(path);
        first_id = box.add_text("你好 \U0001F600").id;
        box.add_image("QUJD", "cat.jpg");
        const auto taken = box.take_next(Json(7), 1);
        QVERIFY(taken);
        QCOMPARE(taken->id, first_id);
        QCOMPARE(taken->text, std::string("你好 \U0001F600"));
    }
    QString note;
    ClientOutbox again(path, &note);
    QVERIFY(note.isEmpty());
    const auto items = again.items();
    QCOMPARE(items.size(), std::size_t(2));
    QCOMPARE(items[0].id, first_id);
    QVERIFY(items[0].in_flight);
    QCOMPARE(items[0].cid, Json(7));
    // The connection number is not carried over: the item was taken on 1 and comes back with 0. A
    // new run may number its first connection 1 again and still see the item as handed over
    // earlier, which the history test below relies on.
    QCOMPARE(items[0].connection, std::uint64_t(0));   // an earlier run's connection
    QCOMPARE(items[1].kind, std::string("image"));
    QCOMPARE(items[1].data, std::string("QUJD"));
    QCOMPARE(items[1].name, std::string("cat.jpg"));
    QVERIFY(!items[1].in_flight);
    // Ids keep counting after a restart.
    QVERIFY(again.add_text("next").id > items[1].id);
    // The frames are those the client always sent.
    QCOMPARE(to_line(ClientOutbox::to_frame(items[0])), std::string(R"({"type": "chat", "text": "你好 😀"})"));
    // Comparing whole lines pins the order of the keys and the blanks after colons and commas, and
    // in the text frame also that characters beyond ASCII go out unescaped.
    QCOMPARE(to_line(ClientOutbox::to_frame(items[1])),
             std::string(R"({"type": "image", "data": "QUJD", "name": "cat.jpg"})"));
}

void TestClientOutbox::empty_outbox_leaves_no_file()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("m.outbox.json");
    ClientOutbox box(path);
    box.add_text("a");
    QVERIFY(QFile::exists(path));
    box.clear();
    QVERIFY(!QFile::exists(path));
    box.add_text("b");
    QVERIFY(box.take_next(Json(1), 1));
    // Settling the last item has to remove the file just as clear() did above. The item is taken
    // first under cid 1, so that it is in flight when the frame with that cid arrives.
    QVERIFY(box.settle_relayed(relayed(1, "text", "text", "b"), Json(1)));
    QVERIFY(!QFile::exists(path));
}

void TestClientOutbox::relayed_message_settles_the_oldest_match()
{
    QTemporaryDir dir;
    ClientOutbox box(dir.filePath("m.outbox.json"));
    const auto a = box.add_text("same");
    const auto b = box.add_text("same");
    const auto pic = box.add_image("QUJD", "x.png");
    // Three takes put all three items in flight under cid 3, so the refusals below come from the
    // frame's content or ids, not from an item that was still waiting.
    QVERIFY(box.take_next(Json(3), 1));
    QVERIFY(box.take_next(Json(3), 1));
    QVERIFY(box.take_next(Json(3), 1));
    // Another member's message, or another connection's, is not ours.
    QVERIFY(!box.settle_relayed(relayed(4, "text", "text", "same"), Json(3)));
    // The frame fits the items' cid 3 here, but the id the caller gives as its own is 5, and that
    // alone is enough to refuse it.
    QVERIFY(!box.settle_relayed(relayed(3, "text", "text", "same"), Json(5)));
    // Other content, or the text of a picture, settles nothing.
    QVERIFY(!box.settle_relayed(relayed(3, "text", "text", "other"), Json(3)));
    QVERIFY(!box.settle_relayed(relayed(3, "text", "text", "QUJD"), Json(3)));
    // The picture was added last and is settled first: a match goes by kind and content, not by
    // the place in the queue. Of the two equal texts, each frame then settles just one, `a` before
    // `b`.
    QCOMPARE(box.settle_relayed(relayed(3, "image", "image", "QUJD"), Json(3)), std::optional(pic.id));
    QCOMPARE(box.settle_relayed(relayed(3, "text", "text", "same"), Json(3)), std::optional(a.id));
    QCOMPARE(box.settle_relayed(relayed(3, "text", "text", "same"), Json(3)), std::optional(b.id));
    QCOMPARE(box.size(), std::size_t(0));
}

void TestClientOutbox::history_settles_what_an_earlier_connection_handed_over()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("m.outbox.json");
    std::uint64_t stored_id = 0;
    {
        ClientOutbox box(path);
        stored_id = box.add_text("twice").id;
        box.add_text("twice");
        box.add_text("lost");
        box.add_text("never sent");
        // Three of the four items are taken, so "never sent" is still waiting when the box goes
        // away.
        for (int i = 0; i < 3; ++i)
            QVERIFY(box.take_next(Json(5), 1));
    }
    // After a restart: the host stored one "twice" of member id 5; a row
    // with the same text under another id is someone else's.
    ClientOutbox box(path);
    // Both rows are near misses on purpose: "lost" is there only under cid 6, and "twice" only
    // once although two such items were handed over.
    const Json history = Json::array({history_row(6, "text", "text", "lost"), history_row(5, "text", "text", "twice")});
    // One row settles one item, the older "twice". The second "twice" and "lost" have no row of
    // their own, so they lose their in-flight mark and wait again, ahead of "never sent".
    QCOMPARE(box.settle_history(history, 1), std::vector<std::uint64_t>{stored_id});
    const auto items = box.items();
    QCOMPARE(items.size(), std::size_t(3));
    QCOMPARE(items[0].text, std::string("twice"));
    QCOMPARE(items[1].text, std::string("lost"));
    QCOMPARE(items[2].text, std::string("never sent"));
    for (const auto& item : items)
        QVERIFY(!item.in_flight);
    // They go again, in order.
    QCOMPARE(box.take_next(Json(9), 1)->text, std::string("twice"));
    QCOMPARE(box.take_next(Json(9), 1)->text, std::string("lost"));
}

void TestClientOutbox::history_of_the_same_connection_changes_nothing()
{
    QTemporaryDir dir;
    ClientOutbox box(dir.filePath("m.outbox.json"));
    box.add_text("x");
    QVERIFY(box.take_next(Json(2), 4));
    // The row fits in cid and content, yet the item was taken on connection 4 and the history
    // belongs to connection 4 too, so it is neither settled nor put back to waiting.
    QVERIFY(box.settle_history(Json::array({history_row(2, "text", "text", "x")}), 4).empty());
    QVERIFY(box.items()[0].in_flight);
    // Not sent twice on its own connection either.
    QVERIFY(!box.take_next(Json(2), 4));
}

void TestClientOutbox::unusable_file_is_set_aside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("aside_prefix");
    QTest::newRow("garbage") << QByteArray("\xff\xfe not json") << "m.outbox.json.damaged-";
    QTest::newRow("cut short") << QByteArray(R"({"version": 1, "next_id": 2, "items": [{"id": 1)")
                               << "m.outbox.json.damaged-";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "m.outbox.json.damaged-";
    QTest::newRow("no version") << QByteArray(R"({"next_id": 1, "items": []})") << "m.outbox.json.damaged-";
    // The frame around the item is sound here and in the next row; a single item that cannot be
    // read makes the whole file count as damaged.
    QTest::newRow("item of unknown kind")
            << QByteArray(R"({"version": 1, "next_id": 2, "items": [{"id": 1, "kind": "video", "ts": 1.0, "state": "pending"}]})")
            << "m.outbox.json.damaged-";
    QTest::newRow("text not a string")
            << QByteArray(R"({"version": 1, "next_id": 2, "items": [{"id": 1, "kind": "text", "text": 5, "ts": 1.0, "state": "pending"}]})")
            << "m.outbox.json.damaged-";
    // There are no items or next_id here, yet the file is expected under "newer" and not
    // "damaged": a later version must be recognised before the other fields are asked for.
    QTest::newRow("later version") << QByteArray(R"({"version": 2, "whatever": true})") << "m.outbox.json.newer-";
}

void TestClientOutbox::unusable_file_is_set_aside()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, aside_prefix);
    QTemporaryDir dir;
    const QString path = dir.filePath("m.outbox.json");
    {
        // The scope closes the file, which flushes the content to disk before the outbox reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QString note;
    ClientOutbox box(path, &note);
    QCOMPARE(box.size(), std::size_t(0));
    QVERIFY(!note.isEmpty());
    const QStringList files = files_in(dir);
    // One file means the bad one was renamed, not copied, and that an empty outbox has not yet
    // written a new one.
    QCOMPARE(files.size(), 1);
    QVERIFY2(files[0].startsWith(aside_prefix), qPrintable(files[0]));
    QCOMPARE(read_all(dir.filePath(files[0])), content);
    // The outbox works on, in a fresh file.
    box.add_text("new");
    // A second outbox reads the path while `box` still exists, so add_text() must already have
    // written the item. The file set aside has to keep its bytes through that write.
    QCOMPARE(ClientOutbox(path).items().size(), std::size_t(1));
    QCOMPARE(read_all(dir.filePath(files[0])), content);
}

void TestClientOutbox::pending_items_as_the_window_shows_them_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("content");
    QTest::addColumn<ChatItem::Kind>("shown_as");
    QTest::newRow("text") << "text" << "你好" << ChatItem::Kind::text;
    QTest::newRow("picture") << "image" << "QUJD" << ChatItem::Kind::picture;
    // An image item with empty data has nothing to draw, so it is expected as a text entry; the
    // checks below then want no text, an empty image and an empty name.
    QTest::newRow("picture without data") << "image" << "" << ChatItem::Kind::text;
}

void TestClientOutbox::pending_items_as_the_window_shows_them()
{
    QFETCH(QString, kind);
    QFETCH(QString, content);
    QFETCH(ChatItem::Kind, shown_as);
    QTemporaryDir dir;
    ClientOutbox box(dir.filePath(QStringLiteral("outbox.json")));
    const ClientOutbox::Item item = kind == u"text" ? box.add_text(content.toStdString())
                                                    : box.add_image(content.toStdString(), "cat.png");
    const ChatItem shown = ClientOutbox::to_chat_item(item);
    QCOMPARE(shown.kind, shown_as);
    QCOMPARE(shown.ts, std::optional<double>(item.ts));
    // The item has not been taken by any connection, so there is no member id to show yet.
    QVERIFY(shown.cid.is_null());
    if (kind == u"text") {
        QCOMPARE(shown.text, std::optional<std::string>(content.toStdString()));
    } else {
        QVERIFY(!shown.text);
        QCOMPARE(shown.image, content.toStdString());
        QCOMPARE(shown.name, std::string(shown.is_picture() ? "cat.png" : ""));
    }
}

QTEST_GUILESS_MAIN(TestClientOutbox)
#include "tst_client_outbox.moc"
