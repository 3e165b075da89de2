// The proxy settings page: mode, local listener and next proxy; saves them and starts and stops the proxy.
#include "CDlgProxy.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <charconv>

#include "common/util/util_proxy.h"
#include "common/xml/xml_zandrel.h"
#include "gui_thread.h"
#include "ipv4_edit.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkuiNumericEdit.h"
#include "ovkutil/ovkutil.h"
#include "platform/rule_assert.h"
#include "up_down_buddy.h"
#include "window_modal.h"

using ovkproduct::_st_proxy_service;

// Shown when reading the controls or starting the services fails; the text names an occupied port
// as the likely cause.
const QString CDlgProxy::start_failed_text = QStringLiteral(
    "启动代理服务失败，请确认所配置的端口是否已经被占用并重新尝试。\n"
    "如果尝试多次问题依然存在，请通过主窗口的“我要反馈问题/建议...”按钮进行问题反馈，感谢您的理解与支持！");
const QString CDlgProxy::save_failed_text = QStringLiteral(
    "保存代理服务配置信息失败。\n请通过主窗口的“我要反馈问题/建议...”按钮进行问题反馈，感谢您的理解与支持！");
const QString CDlgProxy::bad_port_text =
    QStringLiteral("%1的服务端口必须是 1 到 65535 之间的整数，请修改后重新尝试。");
const QString CDlgProxy::bad_address_text =
    QStringLiteral("%1的服务地址不完整，请填写完整的 IPv4 地址后重新尝试。");

namespace {

// The address both sides start with in _init_side, as a 32-bit value that _read_address passes
// through htonl before converting it to text.
constexpr std::uint32_t k_loopback = 0x7f000001;

}  // namespace

// All connections are made before _init, so the text changes made by _init_side and _show_conf
// fire OnSettingChanged; _init clears m_modified afterwards, and because m_editable is still false
// the save button stays disabled.
CDlgProxy::CDlgProxy(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_make_mode_row());
    auto* row = new QHBoxLayout;
    auto* groups = new QVBoxLayout;
    groups->addWidget(_make_side_group(m_local, QStringLiteral("本机代理服务"), QStringLiteral("local")));
    groups->addWidget(_make_side_group(m_remote, QStringLiteral("远程代理服务"), QStringLiteral("remote")));
    row->addLayout(groups, 3);
    row->addWidget(_make_button_column(), 1);
    layout->addLayout(row);
    layout->addStretch();

    // The state, not the gesture: a click, the arrow keys, an assistive technology's toggle and code all
    // change the mode alike.
    connect(m_radio_single, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) OnBnClickedRadioSingle();
    });
    connect(m_radio_multi, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) OnBnClickedRadioMulti();
    });
    connect(m_start, &QPushButton::clicked, this, &CDlgProxy::OnBnClickedButtonStart);
    connect(m_stop, &QPushButton::clicked, this, &CDlgProxy::OnBnClickedButtonStop);
    connect(m_save, &QPushButton::clicked, this, &CDlgProxy::OnBnClickedButtonSave);
    // activated, unlike currentIndexChanged, fires only on a user's choice, so _show_conf's
    // setCurrentIndex marks nothing; the text fields use textChanged, which also fires on setText.
    for (const side* s : {&m_local, &m_remote}) {
        connect(s->protocol, &QComboBox::activated, this, &CDlgProxy::OnSettingChanged);
        connect(s->address, &QLineEdit::textChanged, this, &CDlgProxy::OnSettingChanged);
        connect(s->port, &QLineEdit::textChanged, this, &CDlgProxy::OnSettingChanged);
    }
    connect(m_remote.address, &QLineEdit::textChanged, this, &CDlgProxy::_keep_complete_next_proxy);
    connect(m_remote.port, &QLineEdit::textChanged, this, &CDlgProxy::_keep_complete_next_proxy);
    _init();
}

bool CDlgProxy::running() const {
    // The stop button's enabled state is the only record of whether the services run;
    // _update_controls and _switch_running set it.
    return m_stop->isEnabled();
}

QList<QWidget*> CDlgProxy::focus_order() const {
    QList<QWidget*> order{m_radio_single, m_radio_multi};
    for (const side* s : {&m_local, &m_remote}) order << s->protocol << s->address << s->port;
    return order << m_save << m_start << m_stop;
}

// ---- Layout: one helper per group ----

QWidget* CDlgProxy::_make_mode_row() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    m_radio_single = new QRadioButton(QStringLiteral("独立代理模式"), row);
    m_radio_multi = new QRadioButton(QStringLiteral("多级代理模式"), row);
    m_radio_single->setObjectName(QStringLiteral("radio_single"));
    m_radio_multi->setObjectName(QStringLiteral("radio_multi"));
    layout->addWidget(m_radio_single);
    layout->addWidget(m_radio_multi);
    layout->addStretch();
    return row;
}

QGroupBox* CDlgProxy::_make_side_group(side& s, const QString& title, const QString& prefix) {
    s.group = new QGroupBox(title, this);
    s.group->setObjectName(prefix + QStringLiteral("_group"));
    s.protocol = new QComboBox(s.group);
    s.address = new ipv4_edit(s.group);
    s.port = new ovkuiNumericEdit(s.group);
    s.spin = new up_down_buddy(s.group);
    s.protocol->setObjectName(prefix + QStringLiteral("_protocol"));
    s.address->setObjectName(prefix + QStringLiteral("_address"));
    s.port->setObjectName(prefix + QStringLiteral("_port"));
    s.spin->setObjectName(prefix + QStringLiteral("_port_spin"));
    s.spin->setBuddy(s.port);

    auto* grid = new QGridLayout(s.group);
    const QString texts[] = {QStringLiteral("协议类型："), QStringLiteral("服务地址："),
                             QStringLiteral("服务端口：")};
    QWidget* fields[] = {s.protocol, s.address, s.port};
    for (int row = 0; row < 3; ++row) {
        auto* label = new QLabel(texts[row], s.group);
        label->setBuddy(fields[row]);
        grid->addWidget(label, row, 0);
        grid->addWidget(fields[row], row, 1);
    }
    grid->addWidget(s.spin, 2, 2);
    // The spin gets its own name built from the group title and the port label, e.g.
    // "本机代理服务服务端口：", because no label is its buddy.
    s.spin->setAccessibleName(title + texts[2]);
    s.spin->setStepNames(title + QStringLiteral("端口加 1"), title + QStringLiteral("端口减 1"));
    return s.group;
}

QWidget* CDlgProxy::_make_button_column() {
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    m_save = new QPushButton(QStringLiteral("保存修改"), column);
    m_start = new QPushButton(QStringLiteral("启动代理服务"), column);
    m_stop = new QPushButton(QStringLiteral("停止代理服务"), column);
    m_save->setObjectName(QStringLiteral("button_save"));
    m_start->setObjectName(QStringLiteral("button_start"));
    m_stop->setObjectName(QStringLiteral("button_stop"));
    m_save->setEnabled(false);
    m_stop->setEnabled(false);
    layout->addWidget(m_save);
    layout->addStretch();
    layout->addWidget(m_start);
    layout->addWidget(m_stop);
    return column;
}

// ---- State ----

void CDlgProxy::_init() {
    _init_side(m_local, 39191);
    _init_side(m_remote, 80);
    _st_proxy_service conf;
    // On a load failure the controls keep the built-in values from _init_side, and the debug log
    // is saved at once so the failure is recorded.
    if (ovkproduct::xml_zandrel::load_conf(conf) == 0) {
        _show_conf(conf);
    } else {
        OVK_LOG("xml_zandrel::load_conf failed");
        ovkcppbase::ovkdbglog::current()->save();
    }
    // The checked radio always matches the mode, also when the file could not be read.
    m_mode = conf.mode == 1 ? 1 : 2;
    (m_mode == 1 ? m_radio_single : m_radio_multi)->setChecked(true);
    // Cleared only after every control has its value, because each setText above fired
    // OnSettingChanged; for example, a loaded remote port of 8080 changes the port text and sets
    // m_modified, which this line undoes.
    m_modified = false;
    // Called again because setText with unchanged text emits no textChanged (e.g. a loaded remote
    // port equal to the default 80), so the remembered values still match the final fields.
    _keep_complete_next_proxy();
    _update_controls(false);
    _update_mode_controls();
}

void CDlgProxy::_init_side(side& s, int default_port) {
    s.protocol->addItem(QStringLiteral("HTTP/HTTPS"));
    s.protocol->setCurrentIndex(0);
    s.address->setAddress(k_loopback);
    s.port->setText(QString::number(default_port));
    // The field allows up to five whole digits, no decimal places and no negative values, so 70000
    // can still be typed; _read_port rejects anything outside 1..65535.
    s.port->ChangeFlags(ovkuiNumericBehavior::PointAfterFullWhole);
    s.port->SetWholeDigits(5);
    s.port->SetDecimalPlaces(0);
    s.port->ChangeFlags(ovkuiNumericBehavior::NoNegative);
    s.spin->setRange(1, 65535);
}

void CDlgProxy::_show_conf(const _st_proxy_service& conf) {
    m_local.protocol->setCurrentIndex(conf.local_protocol);
    m_remote.protocol->setCurrentIndex(conf.remote_protocol);
    m_local.address->setText(QString::fromStdString(conf.local_ipaddr));
    m_remote.address->setText(QString::fromStdString(conf.remote_ipaddr));
    m_local.port->SetValueInt(conf.local_port);
    m_remote.port->SetValueInt(conf.remote_port);
}

void CDlgProxy::_update_controls(bool running) {
    m_radio_single->setEnabled(!running);
    m_radio_multi->setEnabled(!running);
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
    // Save is offered only for unsaved changes and never while the services run, since the fields
    // are locked then; the remote group also needs multi-level mode.
    m_save->setEnabled(m_modified && !running);
    m_local.group->setEnabled(!running);
    m_remote.group->setEnabled(!running && m_mode == 2);
}

void CDlgProxy::_update_mode_controls() {
    m_remote.group->setEnabled(m_mode == 2);
}

void CDlgProxy::_keep_complete_next_proxy() {
    // Read as a save in multi-level mode reads it.
    if (std::string address; m_remote.address->address() && _read_address(m_remote, address) == 0)
        m_next_proxy_address = address;
    // Address and port are kept independently: a complete address with port text "0" updates the
    // address and keeps the previous port, and an empty port keeps it too.
    if (const std::uint16_t port = _read_port(m_remote); port != 0) m_next_proxy_port = port;
}

// ---- Handlers ----

void CDlgProxy::OnSettingChanged() {
    // m_modified is recorded even before the page is shown; the save button follows only once
    // m_editable is set, and OnShowWindow's _update_controls then enables it from m_modified.
    m_modified = true;
    if (m_editable) m_save->setEnabled(true);
}

void CDlgProxy::OnBnClickedRadioSingle() {
    _choose_mode(1);
}

void CDlgProxy::OnBnClickedRadioMulti() {
    _choose_mode(2);
}

// A mode radio counts only once the page is shown, and only when it changes the mode.
void CDlgProxy::_choose_mode(int mode) {
    // This guard stops _init's setChecked, which emits toggled before the page is shown, from
    // marking the page modified; the radio being unchecked sends toggled(false), which the lambdas
    // ignore.
    if (!m_editable || m_mode == mode) return;
    m_mode = mode;
    m_modified = true;
    m_save->setEnabled(true);
    _update_mode_controls();
}

void CDlgProxy::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    OnShowWindow();
}

void CDlgProxy::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    OnShowWindow();
}

void CDlgProxy::OnShowWindow() {
    m_editable = true;
    // The stop button's enabled state stands for running, so the controls are reapplied without
    // changing it; services left running while the page was hidden are still shown as running.
    _update_controls(m_stop->isEnabled());
}

void CDlgProxy::OnBnClickedButtonStart() {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    const bool multi = _read_mode() == 2;
    if (!_check_sides(multi)) return;
    _st_proxy_service conf;
    // A failed read and a failed start show the same message; the services start from the values
    // in the controls, not the last saved ones, and nothing is written to the file.
    if (_read_controls(conf, multi) != 0 || ovkproduct::util_proxy::start(conf) != 0) {
        OVK_LOG_FAILED();
        _message(start_failed_text);
        return;
    }
    _switch_running(true);
}

void CDlgProxy::OnBnClickedButtonStop() {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    // The result of stop is not checked: the page returns to the stopped state in every case.
    ovkproduct::util_proxy::stop();
    _switch_running(false);
}

void CDlgProxy::_switch_running(bool running) {
    QPushButton* next = running ? m_stop : m_start;
    next->setEnabled(true);
    next->setFocus(Qt::OtherFocusReason);
    _update_controls(running);
}

void CDlgProxy::OnBnClickedButtonSave() {
    const bool multi = _read_mode() == 2;
    if (!_check_sides(multi)) return;
    _st_proxy_service conf;
    if (_read_controls(conf, multi) != 0) {
        OVK_LOG_FAILED();
        _message(save_failed_text);
        return;
    }
    std::string reason;
    if (ovkproduct::xml_zandrel::save_conf(conf, reason) != 0) {
        OVK_LOG("xml_zandrel failed");
        OVK_LOG_FAILED();
        _message(save_failed_text, QString::fromStdString(reason));
        return;
    }
    // The page counts as saved only after the file write succeeds; every failure above leaves
    // m_modified and the save button as they were.
    m_save->setEnabled(false);
    m_modified = false;
}

// ---- Reading the controls ----

int CDlgProxy::_read_mode() const {
    return m_radio_single->isChecked() ? 1 : 2;
}

bool CDlgProxy::_check_sides(bool multi) {
    // The local side is checked first; if it fails, the remote side is not checked, so at most one
    // message appears.
    return _check_side(m_local) && (!multi || _check_side(m_remote));
}

bool CDlgProxy::_check_side(const side& s) {
    const std::uint16_t port = _read_port(s);
    // The address is checked before the port, so when both are bad the address gets the message
    // and the focus; a complete address with port "0" picks the port field.
    QWidget* bad = !s.address->address() ? static_cast<QWidget*>(s.address) : port == 0 ? s.port : nullptr;
    if (bad == nullptr) return true;
    OVK_LOG("%s", bad == s.port ? "port outside 1..65535" : "incomplete address");
    _message((bad == s.port ? bad_port_text : bad_address_text).arg(s.group->title()));
    bad->setFocus();
    return false;
}

int CDlgProxy::_read_controls(_st_proxy_service& conf, bool with_remote) const {
    conf.mode = _read_mode();
    if (_read_address(m_local, conf.local_ipaddr) != 0) return -1;
    conf.local_port = _read_port(m_local);
    conf.local_protocol = m_local.protocol->currentIndex();
    conf.remote_protocol = m_remote.protocol->currentIndex();
    // In single-level mode the greyed-out remote fields may hold anything, so the last complete
    // values are used; if none were ever complete, the address is empty and the port is 0.
    if (!with_remote) {
        conf.remote_ipaddr = m_next_proxy_address;
        conf.remote_port = m_next_proxy_port;
        return 0;
    }
    if (_read_address(m_remote, conf.remote_ipaddr) != 0) return -1;
    conf.remote_port = _read_port(m_remote);
    return 0;
}

int CDlgProxy::_read_address(const side& s, std::string& out) {
    const std::optional<std::uint32_t> addr = s.address->address();
    // address() is empty for an incomplete address; htonl converts the value before
    // ipaddr_convert, and either failure logs and returns -1.
    if (!addr || ovkcppbase::ovkutil::ipaddr_convert(htonl(*addr), out) != 0) {
        OVK_LOG("ovkutil::ipaddr_convert failed");
        return -1;
    }
    return 0;
}

// The port field's number when it is 1..65535, else 0.
std::uint16_t CDlgProxy::_read_port(const side& s) {
    const std::string digits = s.port->DigitsOnly();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "8080" gives 8080; "" fails to parse, "70000" is above 65535, "0" is below 1, and digits
    // beyond unsigned's range give result_out_of_range, all returning 0; the parse must also reach
    // the string's end.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

void CDlgProxy::_message(const QString& text, const QString& details) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                    this);
    box.setDetailedText(details);
    window_modal::exec(box);
}
