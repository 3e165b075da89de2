// The proxy settings page: the user picks the mode, the local listen address and port and, in multi-level
// mode, the next proxy; the page saves them in the configuration file and starts and stops the two proxy
// services. It lives on the main window's tab and is shown and hidden with it; GUI thread only.
#pragma once

#include <QWidget>
#include <string>

#include "common/xml/_st_proxy_service.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class ipv4_edit;
class ovkuiNumericEdit;
class up_down_buddy;

class CDlgProxy : public QWidget {
    Q_OBJECT

  public:
    // Message box texts; in the last two, %1 is the title of the group that holds the field.
    static const QString start_failed_text;
    static const QString save_failed_text;
    static const QString bad_port_text;
    static const QString bad_address_text;

    // Builds the controls and loads the settings from "zandrel.xml" in the start-up directory ("app.path");
    // without a file (or with one that cannot be read) the built-in values stand. The services are not
    // started.
    explicit CDlgProxy(QWidget* parent = nullptr);

    // Whether the page started the proxy services and has not stopped them since (the stop button is
    // enabled). The services keep running while the page is hidden; the program's exit tears them down.
    bool running() const;
    // The page's controls that take the keyboard focus, in the order the eye reads them: the mode radios,
    // the local group, the remote group, then the buttons.
    QList<QWidget*> focus_order() const;

  public slots:
    void OnBnClickedButtonStart();
    void OnBnClickedButtonStop();
    void OnBnClickedButtonSave();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // The controls of one side, local or remote.
    struct side {
        QGroupBox* group = nullptr;
        QComboBox* protocol = nullptr;
        ipv4_edit* address = nullptr;
        ovkuiNumericEdit* port = nullptr;
        up_down_buddy* spin = nullptr;
    };

    QWidget* _make_mode_row();
    QGroupBox* _make_side_group(side& s, const QString& title, const QString& prefix);
    QWidget* _make_button_column();

    void _init();
    void _init_side(side& s, int default_port);
    void _show_conf(const ovkproduct::_st_proxy_service& conf);
    void _update_controls(bool running);
    // After Start or Stop: the keyboard focus goes to the button that is enabled now, before the one
    // pressed is disabled, so it never passes through another control.
    void _switch_running(bool running);
    void _update_mode_controls();
    // Follows the next proxy's fields: their address and port whenever complete.
    void _keep_complete_next_proxy();
    void OnSettingChanged();
    void OnBnClickedRadioSingle();
    void OnBnClickedRadioMulti();
    void _choose_mode(int mode);
    void OnShowWindow();

    int _read_mode() const;
    // The local side, and the remote side when multi (its fields are enabled only then): _check_side.
    bool _check_sides(bool multi);
    // Whether the side's address holds four octets and its port 1..65535; otherwise says so in a message
    // box naming the side and the field, and puts the focus on the field.
    bool _check_side(const side& s);
    // Fills conf from the controls; the remote side's address and port only with_remote, otherwise the last
    // complete ones its fields held. -1 after a logged failure.
    int _read_controls(ovkproduct::_st_proxy_service& conf, bool with_remote) const;
    static int _read_address(const side& s, std::string& out);
    static std::uint16_t _read_port(const side& s);
    // A warning box; details (the cause, where there is one) behind its details button.
    void _message(const QString& text, const QString& details = QString());

    QRadioButton* m_radio_single = nullptr;
    QRadioButton* m_radio_multi = nullptr;
    side m_local;
    side m_remote;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_save = nullptr;
    // The controls differ from the settings last loaded or saved.
    bool m_modified = false;
    // The page has been shown; only then does a change enable saving.
    bool m_editable = false;
    // 1 single-level, 2 multi-level; drives the remote group.
    int m_mode = 1;
    // The next proxy's address and port as its fields last held them complete: what a save in single-level
    // mode keeps, whatever the greyed-out fields were left holding.
    std::string m_next_proxy_address;
    std::uint16_t m_next_proxy_port = 0;
};
