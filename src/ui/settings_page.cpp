#include "ui/settings_page.h"

#include "config/constants.h"
#include "config/files.h"
#include "network/client.h"
#include "storage/db.h"
#include "ui/avatar_picker.h"
#include "ui/side_pages.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorrin {

namespace {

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
    column->addWidget(set_sound);
    column->addWidget(set_scroll);

    column->addWidget(_section_title(QStringLiteral("数据"), this));
    auto* row = new QHBoxLayout();
    clear_btn = new QPushButton(QStringLiteral("清除当前群聊记录"), this);
    clear_btn->setObjectName(QStringLiteral("ghost-btn-dark"));
    const QString danger = _qs(palette::DANGER);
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
    connect(clear_btn, &QPushButton::clicked, this, &SettingsPage::_clear_history);
}

void SettingsPage::_on_avatar_changed()
{
    const Json avatar = set_avatar->value();
    Json profile = load_profile();
    if (!profile.is_object())
        profile = default_profile();
    profile["avatar"] = avatar;
    if (!save_profile(profile))
        return;
    _client->update_avatar(avatar);
}

bool SettingsPage::_save_setting(const char* key, bool on)
{
    Json profile = load_profile();
    if (!profile.is_object())
        profile = default_profile();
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
    _client->sound_enabled = on;
}

void SettingsPage::_on_scroll_toggled(bool on)
{
    if (!_save_setting("auto_scroll", on))
        return;
    emit auto_scroll_changed(on);
}

void SettingsPage::_clear_history()
{
    const auto db = _client->db();
    if (!db || !db->clear_room(_client->room().toStdString()))
        return;
    emit history_cleared();
    clear_hint->setText(QStringLiteral("已清除本机记录"));
}

} // namespace quorrin
