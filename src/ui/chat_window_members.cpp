// ChatWindow: who is in the group: this member's id and nickname as the
// host settled them, the member list for the panel and the "@" completer,
// and the other members' names for telling mentions apart.

#include "ui/chat_window.h"

#include "ui/chat_page.h"
#include "ui/member_panel.h"
#include "ui/mention_completer.h"

#include <QPushButton>

namespace quorrin {

void ChatWindow::on_joined(const Json& msg)
{
    const Json* cid = find_member(msg, "cid");
    if (cid && !cid->is_null())
        _my_cid = *cid;
    else
        _my_cid.reset();
    _own.joined(msg);
    const Json* nickname = find_member(msg, "nickname");
    if (nickname && nickname->is_string())
        _my_nickname = QString::fromStdString(nickname->get<std::string>());
    else
        _my_nickname.reset();
    _refresh_members();
}

void ChatWindow::_on_members(const MemberList& members)
{
    _members = members;
    _members_known = true;
    _page_chat->show_online(int(members.size()));
    _refresh_members();
}

void ChatWindow::_forget_members()
{
    // Who is online is not known without a connection; the next member
    // list brings the count back.
    _members_known = false;
    _page_chat->hide_online();
    _page_chat->members_btn->setChecked(false);
    _member_panel->hide();
}

void ChatWindow::_refresh_others()
{
    _others.clear();
    for (const MemberInfo& m : std::as_const(_members))
        if (!_my_cid || !_my_cid->is_number() || m.cid != _my_cid->get<qint64>())
            _others << m.nickname;
}

void ChatWindow::_refresh_members()
{
    _refresh_others();
    if (!_members_known)
        return;
    std::optional<qint64> mine;
    if (_my_cid && _my_cid->is_number_integer())
        mine = _my_cid->get<qint64>();
    _member_panel->set_members(_members, mine);
    QStringList others;
    for (const MemberInfo& m : std::as_const(_members))
        if (!mine || m.cid != *mine)
            others << m.nickname;
    _mention_completer->set_nicknames(others);
}

void ChatWindow::toggle_members()
{
    const bool show = _members_known && !_member_panel->isVisible();
    _member_panel->setVisible(show);
    _page_chat->members_btn->setChecked(show);
}

} // namespace quorrin
