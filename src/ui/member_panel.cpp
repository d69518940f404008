/*
 * Builds a fixed-width column with a heading above a list, and fills the list from the members it
 * is handed. The constructor sets up both widgets once; set_members then empties the list, adds
 * one row per member in the given order and writes the count into the heading. The member data
 * lives just in those rows, so a change in who is present shows after the next set_members call.
 */
#include "ui/member_panel.h"

#include "config/constants.h"
#include "ui/avatar.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace quorrin {

namespace {

inline constexpr int PANEL_WIDTH = 200;
inline constexpr int AVATAR_SIZE = 28;

QString _qs(std::string_view text)
{
    // The length is passed along because a string_view need not end in a zero byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

MemberPanel::MemberPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("member-panel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(PANEL_WIDTH);
    setStyleSheet(QStringLiteral("#member-panel{background:%1;border-left:1px solid #E5E7EB;}")
                      .arg(_qs(palette::SURFACE)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    title = new QLabel(QStringLiteral("在线成员"), this);
    title->setStyleSheet(QStringLiteral("color:%1;font-weight:600;font-size:14px;").arg(_qs(palette::PRIMARY)));
    column->addWidget(title);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("member-list"));
    list->setAccessibleName(QStringLiteral("在线成员"));
    list->setIconSize(QSize(AVATAR_SIZE, AVATAR_SIZE));
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::StrongFocus);   // reachable by keyboard, so its names can be read
    list->setStyleSheet(QStringLiteral("QListWidget{border:none;background:transparent;font-size:13px;}"
                                       "QListWidget::item{padding:4px 2px;}"));
    title->setBuddy(list);
    column->addWidget(list, 1);
}

QString MemberPanel::entry_text(const MemberInfo& member, bool own)
{
    return own ? member.nickname + QStringLiteral("（我）") : member.nickname;
}

void MemberPanel::set_members(const MemberList& members, const std::optional<qint64>& my_cid)
{
    // This deletes the old items, so a pointer to one must not be kept across calls.
    list->clear();
    for (const MemberInfo& member : members) {
        // Matching by cid keeps two members with the same nickname apart; without my_cid no entry
        // is marked.
        const bool own = my_cid && member.cid == *my_cid;
        const QString text = entry_text(member, own);
        const Avatar spec = Avatar::from_json(member.avatar);
        // Giving the list as parent appends the item and makes the list its owner.
        auto* item = new QListWidgetItem(QIcon(avatar_pixmap(member.nickname, AVATAR_SIZE, spec)), text, list);
        item->setData(Qt::AccessibleTextRole, text);
        item->setToolTip(text);
        item->setFlags(Qt::ItemIsEnabled);
    }
    title->setText(QStringLiteral("在线成员（%1）").arg(members.size()));
}

} // namespace quorrin
