#pragma once

// StartDialog: the modal dialog through which the user creates or joins a
// group: mode, nickname, avatar and address. "开始" saves nickname and
// avatar in the profile and accepts.

#include "protocol/json.h"
#include "protocol/messages.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class QCompleter;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorrin {

class AvatarPicker;

class StartDialog : public QDialog {
    Q_OBJECT
public:
    explicit StartDialog(QWidget* parent = nullptr);

    // {"mode", "nickname", "host", "avatar"}
    Json get_result() const;

    // Seam for tests: how host mode finds the user's own address.
    std::function<QString()> detect_address;

    // Fills the address field (the group just left, for instance).
    void set_address(const QString& address);
    // The addresses offered under the address field, newest first.
    QStringList offered_addresses() const;
    QCompleter* address_completer() const { return _completer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _set_mode(ConnMode mode);
    void _on_start();

    ConnMode _mode;
    QPushButton* _host_btn = nullptr;
    QPushButton* _client_btn = nullptr;
    QLineEdit* _nickname = nullptr;
    AvatarPicker* _picker = nullptr;
    QLabel* _address_label = nullptr;
    QLineEdit* _address = nullptr;
    QCompleter* _completer = nullptr;
};

// The best guess for the user's own virtual-LAN address; never fails.
QString detect_host_ip();
// The preference of detect_host_ip over a given sorted address list.
QString choose_host_ip(const QStringList& sorted_ips);
// The machine's IPv4 addresses (net::local_ipv4_addresses: the interfaces'
// own, loopback left out), without duplicates, sorted as text.
QStringList _local_ips();

} // namespace quorrin
