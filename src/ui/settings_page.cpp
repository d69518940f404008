/*
 * Shows the stored preferences and writes each change back as soon as it is made. The constructor
 * loads the profile once to fill the controls and connects the handlers last. Each profile handler
 * then loads the profile again, changes one entry and saves it; the client is updated or a signal
 * emitted only after the save succeeds. Clearing the history goes to the client's database instead
 * and leaves the profile alone.
 */
#include "ui/settings_page.h"

#include "config/constants.h"
#include "config/files.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "storage/db.h"
#include "ui/avatar_picker.h"
#include "ui/side_pages.h"
#include "ui/tray.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorrin {

namespace {

// The length is passed on because a string_view need not end in a zero byte.
QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

SettingsPage::SettingsPage(ChatClient* client, QWidget* parent) : QWidget(parent), _client(client)
{
    const Json profile = load_profile();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(16);

    column->addWidget(_section_title(QStringLiteral("昵称"), this));
    set_nickname = new QLineEdit(this);
    set_nickname->setPlaceholderText(QStringLiteral("例如：小明"));
    set_nickname->setAccessibleName(QStringLiteral("昵称"));
    // Unlike the other controls, this one is filled from the client and not from the profile, and
    // _on_nickname_edited compares against the same source.
    set_nickname->setText(client->nickname());
    column->addWidget(set_nickname);

    column->addWidget(_section_title(QStringLiteral("头像"), this));
    set_avatar = new AvatarPicker(this, 56);
    const Json* avatar = find_member(profile, "avatar");
    set_avatar->set_value(avatar ? *avatar : Json());
    column->addWidget(set_avatar);

    column->addWidget(_section_title(QStringLiteral("偏好"), this));
    set_sound = new QCheckBox(QStringLiteral("新消息提示音（蜂鸣 + 任务栏闪烁）"), this);
    set_sound->setChecked(profile_setting(profile, "sound"));
    set_scroll = new QCheckBox(QStringLiteral("新消息自动滚动到底部"), this);
    set_scroll->setChecked(profile_setting(profile, "auto_scroll"));
    set_notify = new QCheckBox(QStringLiteral("新消息桌面通知"), this);
    set_notify->setChecked(profile_setting(profile, "notify"));
    set_close_to_tray = new QCheckBox(QStringLiteral("关闭窗口时最小化到托盘"), this);
    set_close_to_tray->setChecked(profile_setting(profile, "close_to_tray", tray_available()));
    if (!tray_available()) {
        // Without a tray a hidden window could not be found again.
        set_notify->setEnabled(false);
        // Disabling blocks input but keeps the check marks loaded above, so the stored choices are
        // not rewritten.
        set_close_to_tray->setEnabled(false);
        set_close_to_tray->setToolTip(QStringLiteral("此系统没有托盘"));
    }
    column->addWidget(set_sound);
    column->addWidget(set_scroll);
    column->addWidget(set_notify);
    column->addWidget(set_close_to_tray);

    column->addWidget(_section_title(QStringLiteral("数据"), this));
    auto* row = new QHBoxLayout();
    clear_btn = new QPushButton(QStringLiteral("清除当前群聊记录"), this);
    clear_btn->setObjectName(QStringLiteral("ghost-btn-dark"));
    const QString danger = _qs(palette::DANGER);
    // Both %1 marks are filled by the single arg call, giving border and text the same colour.
    clear_btn->setStyleSheet(QStringLiteral("padding:6px 12px;border-radius:8px;border:1px solid %1;"
                                            "color:%1;background:#FFFFFF;font-size:13px;")
                                 .arg(danger));
    clear_hint = new QLabel(QStringLiteral("仅清除本机记录，不影响他人"), this);
    clear_hint->setStyleSheet(
        QStringLiteral("color:%1;font-size:12px;").arg(_qs(palette::TEXT_MUTED)));
    row->addWidget(clear_btn);
    row->addWidget(clear_hint, 1);
    column->addLayout(row);
    column->addStretch(1);

    auto* footer = new QLabel(QStringLiteral("Quorrin v") + _qs(VERSION), this);
    footer->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(_qs(palette::TEXT_MUTED)));
    column->addWidget(footer);

    // Bound only now, so that filling the controls above counts as no change.
    connect(set_avatar, &AvatarPicker::changed, this, &SettingsPage::_on_avatar_changed);
    connect(set_sound, &QCheckBox::toggled, this, &SettingsPage::_on_sound_toggled);
    connect(set_scroll, &QCheckBox::toggled, this, &SettingsPage::_on_scroll_toggled);
    connect(set_notify, &QCheckBox::toggled, this, &SettingsPage::_on_notify_toggled);
    connect(set_close_to_tray, &QCheckBox::toggled, this, &SettingsPage::_on_close_to_tray_toggled);
    connect(set_nickname, &QLineEdit::editingFinished, this, &SettingsPage::_on_nickname_edited);
    connect(clear_btn, &QPushButton::clicked, this, &SettingsPage::_clear_history);
}

void SettingsPage::_on_avatar_changed()
{
    const Json avatar = set_avatar->value();
    // The constructor's copy is not reused: it would be out of date after any other handler had
    // saved, and writing it back would undo that change.
    Json profile = load_profile();
    // Setting a member needs an object, so a profile of any other kind is replaced by the default
    // one first.
    if (!profile.is_object())
        profile = default_profile();
    profile["avatar"] = avatar;
    if (!save_profile(profile))
        return;
    _client->update_avatar(avatar);
}

// Returns whether the profile was written. The toggle handlers depend on this to leave the running
// program as it was when the save fails.
bool SettingsPage::_save_setting(const char* key, bool on)
{
    Json profile = load_profile();
    if (!profile.is_object())
        profile = default_profile();
    // This is a reference into profile, so the edits below are part of what gets saved. If
    // "settings" is missing or not an object, only that member is replaced and the rest of the
    // profile survives.
    Json& settings = profile["settings"];
    if (!settings.is_object())
        settings = Json::object();
    settings[key] = on;
    return save_profile(profile);
}

void SettingsPage::_on_sound_toggled(bool on)
{
    if (!_save_setting("sound", on))
        return;
    // The beep is switched directly on the client, while the other three switches are announced by
    // signal.
    _client->sound_enabled = on;
}

void SettingsPage::_on_scroll_toggled(bool on)
{
    if (!_save_setting("auto_scroll", on))
        return;
    emit auto_scroll_changed(on);
}

void SettingsPage::_on_notify_toggled(bool on)
{
    if (_save_setting("notify", on))
        emit notify_changed(on);
}

void SettingsPage::_on_close_to_tray_toggled(bool on)
{
    if (_save_setting("close_to_tray", on))
        emit close_to_tray_changed(on);
}

// editingFinished comes on Enter and again when the field loses focus, so this can run without any
// edit. The comparison with the client's name keeps such calls from saving or announcing anything.
void SettingsPage::_on_nickname_edited()
{
    // Trimming comes before cutting, so spaces around the name do not use up the character limit.
    const QString nickname = cut_chars(trim_text(set_nickname->text()), MAX_NICKNAME_CHARS);
    const QString current = trim_text(_client->nickname());
    if (nickname.isEmpty()) {
        set_nickname->setText(_client->nickname());   // an empty nickname is refused
        return;
    }
    // The cleaned text goes back into the field even if nothing is saved: "  Ann " becomes "Ann".
    // setText does not emit editingFinished, so this cannot call the handler again.
    set_nickname->setText(nickname);
    if (nickname == current)
        return;
    Json profile = load_profile();
    if (!profile.is_object())
        profile = default_profile();
    profile["nickname"] = nickname.toStdString();
    if (!save_profile(profile))
        return;
    emit nickname_changed(nickname);
}

void SettingsPage::_clear_history()
{
    // With no database, or when clear_room reports failure, no signal is sent and the hint keeps
    // its text.
    const auto db = _client->db();
    if (!db || !db->clear_room(_client->room().toStdString()))
        return;
    emit history_cleared();
    clear_hint->setText(QStringLiteral("已清除本机记录"));
}

} // namespace quorrin
