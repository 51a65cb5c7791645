/*
 * Builds the modal dialogs in code and leaves running them to the caller. The message dialogs are
 * put together by one function that picks title, texts and minimum size from the dialog number,
 * while the interface choice is a class because its state must last as long as its list is shown.
 * That class decides nothing about interfaces itself: it hands its choice state to the nic_dialog
 * functions on opening, on each selection change and on OK. Both kinds share the helpers for
 * sizing, wrapped text and the OK button, and carry their numbers as object names.
 */
#include "host/window/dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <vector>

#include "host/nic.h"
#include "host/window/model/window_state.h"

namespace {

constexpr const char *CONTACT_TEXT =
    "The Qalmore simulator is developed as an open project.\n"
    "Questions, problems and suggestions are welcome in its issue tracker.";

// Dialog templates are sized in dialog units: a quarter of the average character width
// and an eighth of the character height of the dialog's font.
QSize dialog_units(const QWidget *w, int x, int y)
{
    QFontMetrics m(w->font());
    // Multiplied before the division, so that little is lost to integer rounding: with an average
    // width of 7 and a height of 16, 230 by 104 units give 402 by 208 pixels.
    return QSize(x * m.averageCharWidth() / 4, y * m.height() / 8);
}

// The default button "OK" (control 1); Escape closes the dialog as cancel.
void add_ok(QDialog *d, QBoxLayout *layout, const std::function<void()> &on_ok)
{
    auto *buttons = new QDialogButtonBox(d);
    QPushButton *ok = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
    ok->setObjectName("1");
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, on_ok);
    layout->addWidget(buttons);
}

QLabel *wrapped(const char *text, QWidget *parent)
{
    auto *label = new QLabel(QString::fromLatin1(text), parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Returns the dialog without showing it. The caller may delete it after exec(), which also takes
// it off the parent; otherwise a non-null parent deletes it.
QDialog *host_message_dialog(int id, QWidget *parent)
{
    auto *d = new QDialog(parent);
    d->setObjectName(QString::number(id));
    auto *layout = new QVBoxLayout(d);
    std::vector<const char *> group;
    QSize size;
    switch (id) {
    case DIALOG_RESET:
        d->setWindowTitle("RESET");
        group = {"The simulated processor has just been reset. Please restart the simulator "
                 "if required.",
                 HOST_THANKS_TEXT};
        size = dialog_units(d, 230, 104);
        break;
    case DIALOG_WATCHDOG_RESET:
        d->setWindowTitle("WATCHDOG RESET");
        group = {"The simulated device has just experienced a Watchdog timeout which lead to "
                 "a reset. If this was not intentional there is probably a coding error!!",
                 "Please restart the simulator if the device should restart.",
                 HOST_THANKS_TEXT};
        size = dialog_units(d, 230, 140);
        break;
    // Any other number gets the information texts too, but the icon below only goes with
    // DIALOG_INFO itself.
    default:
        d->setWindowTitle("Info");
        group = {CONTACT_TEXT, HOST_THANKS_TEXT};
        size = dialog_units(d, 230, 104);
        break;
    }

    auto *head = new QHBoxLayout;
    if (id == DIALOG_INFO) {
        auto *icon = new QLabel(d);
        icon->setPixmap(QIcon(":/assets/qalmore-32.png").pixmap(32, 32));
        head->addWidget(icon);
    }
    head->addWidget(new QLabel(QString::fromLatin1(HOST_VERSION_TEXT), d), 1);
    layout->addLayout(head);

    auto *box = new QGroupBox(d);
    auto *inside = new QVBoxLayout(box);
    for (const char *text : group)
        inside->addWidget(wrapped(text, box));
    layout->addWidget(box);
    add_ok(d, layout, [d] { d->accept(); });
    // A minimum only: the layout can still make the dialog larger where the font or the texts need
    // it.
    d->setMinimumSize(size);
    return d;
}

NicChoiceBox::NicChoiceBox(QWidget *parent) : QDialog(parent)
{
    setObjectName(QString::number(DIALOG_NIC_CHOICE));
    setWindowTitle("Info");
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(
        wrapped("Please select one of the following NICs for use with the simulator", this));
    list_ = new QComboBox(this);
    list_->setObjectName("1000");
    layout->addWidget(list_);
    layout->addWidget(wrapped("When selecting a NIC for the first time it will immediately be "
                              "activated. Changes are otherwise valid the next time the "
                              "simualtion is started (terminate the simulation normally to save "
                              "the setting)",
                              this));
    add_ok(this, layout, [this] {
        // Escape takes the dialog's reject path and never gets here, so nic_dialog_ok runs only on
        // OK.
        nic_dialog_ok(choice_);
        accept();
    });

    std::vector<std::string> entries;
    int first = nic_dialog_open(choice_, entries);
    for (const std::string &e : entries)
        list_->addItem(QString::fromStdString(e));
    // Adding the first item to an empty combo box already makes it current, so the entry to
    // preselect is set once the list is filled.
    list_->setCurrentIndex(first);
    // Connected after the first selection: only the user's changes count.
    connect(list_, &QComboBox::currentIndexChanged, this,
            [this](int entry) { nic_dialog_selection_changed(choice_, entry); });
    list_->setFocus();
    setMinimumWidth(dialog_units(this, 230, 0).width());
}
