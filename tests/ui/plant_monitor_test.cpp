// SPDX-License-Identifier: Apache-2.0
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <cmath>
#include <functional>
#include <fstream>
#include <limits>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/ui/elided_label.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/version.hpp"
#include "tools/plcsim/simulator.hpp"
#include "ui/layout_check.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

using Kind = RecordingDialogs::Kind;
using monitoring::MachineState;

std::string label_text(const QLabel* label) { return label->text().toStdString(); }
// The colour a label's own style rule gives it.
std::string label_colour(const QLabel* label) {
  const QString sheet = label->styleSheet();
  const qsizetype at = sheet.indexOf("color:");
  return at < 0 ? "" : sheet.mid(at + 6).remove(';').trimmed().toStdString();
}

struct PlantMonitorTest : ::testing::Test {
  TempFolder folder;
  std::shared_ptr<FakePlc> plc_state = press_cell();
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  QPointer<QWidget> root = new QWidget;
  KelmoraOvrinApp* app = nullptr;

  void SetUp() override { app = new KelmoraOvrinApp(root, options()); }
  void TearDown() override {
    if (root) {
      for (const auto& [name, open] : app->machine_windows)
        if (open.app && open.app->monitor) open.app->monitor->stop(1.0);
      delete root.data();
    }
  }
  virtual PlantMonitorOptions options() { return {fake_factory(plc_state), dialogs, folder.path()}; }

  void save(const std::string& name, const std::string& plc_path, std::vector<std::string> tags = {},
            std::vector<std::string> dashboard_tags = {}) const {
    profiles::MachineProfile profile{.name = name, .plc_path = plc_path, .poll_seconds = 0.1, .tags = std::move(tags)};
    profile.dashboard_tags = std::move(dashboard_tags);
    app->profile_store->save(profile);
  }
  MachineWindow* window(const std::string& name) const {
    const auto* open = app->machine(name);
    return open ? open->app.data() : nullptr;
  }
  QWidget* toplevel(const std::string& name) const {
    const auto* open = app->machine(name);
    return open ? open->window.data() : nullptr;
  }
  std::vector<std::string> open_names() const {
    std::vector<std::string> names;
    for (const auto& [name, open] : app->machine_windows) names.push_back(name);
    return names;
  }
  void connect(const std::string& name) const {
    MachineWindow* w = window(name);
    w->connect();
    ASSERT_TRUE(eventually([&] { return child<QPushButton>(w, "connect_button")->isEnabled(); }, std::chrono::seconds(15))) << text_of(w, "status_label");
    ASSERT_TRUE(w->snapshot) << text_of(w, "status_label");
  }
  void start(const std::string& name, const std::string& first_tag) const {
    detail::KelmoraOvrinAppHooks::select_machine(*app, name);
    app->start_selected();
    MachineWindow* w = window(name);
    ASSERT_TRUE(w->monitor) << text_of(w, "status_label");
    ASSERT_TRUE(eventually([&] {
      const auto found = w->latest_tag_quality.find(first_tag);
      return found != w->latest_tag_quality.end() && found->second == plc::Quality::GOOD;
    }, std::chrono::seconds(15))) << text_of(w, "status_label");
  }
  const DashboardCard& card(const std::string& name) {
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    const auto found = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).find(name);
    EXPECT_NE(found, detail::KelmoraOvrinAppHooks::dashboard_cards(*app).end()) << name;
    return found->second;
  }
  // The machine window works its "State source:" line out on its own timer.
  static bool state_source_becomes(MachineWindow* window, const std::string& text) {
    const bool became = eventually([&] { return text_of(window, "state_source_label") == text; });
    if (!became) ADD_FAILURE() << text_of(window, "state_source_label");
    return became;
  }
  // Refreshes until the card's state badge reads `badge`.
  bool badge_becomes(const std::string& name, const std::string& badge) {
    return eventually([&] { return label_text(card(name).badge) == "● " + badge; }, std::chrono::seconds(15));
  }
  std::vector<std::string> value_texts(const std::string& name) {
    std::vector<std::string> texts;
    for (const QLabel* label : card(name).values) texts.push_back(label_text(label));
    return texts;
  }
  bool shown_error(const std::string& title, const std::string& text) const {
    for (const auto& call : dialogs->calls())
      if (call.title == title && call.text == text) return true;
    return false;
  }
};

TEST_F(PlantMonitorTest, StartsWithTitleSizesAndAnEmptyDashboard) {
  EXPECT_EQ(root->windowTitle().toStdString(), "Kelmora Ovrin 1.3.0 — Multi-Machine Plant Monitor");
  EXPECT_EQ(root->minimumSize(), QSize(980, 520));
  EXPECT_EQ(root->size(), QSize(1280, 650));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "profiles"));
  ASSERT_TRUE(app->empty_state_button());
  EXPECT_EQ(app->empty_state_button()->text().toStdString(), "+ ADD YOUR FIRST MACHINE");
  EXPECT_TRUE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).empty());
  EXPECT_EQ(app->count_var.get(), "Open: 0");
  EXPECT_EQ(app->monitoring_var.get(), "Monitoring: 0");
  QTest::mouseClick(app->empty_state_button(), Qt::LeftButton);
  ASSERT_TRUE(app->add_machine_dialog());
  EXPECT_TRUE(app->add_machine_dialog()->isVisible());
  EXPECT_EQ(app->add_machine_dialog()->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(app->add_machine_dialog()->poll_entry->text().toStdString(), "0.5");
}

// Every button, label and heading whole at the default and the minimum size, with cards and without.
TEST_F(PlantMonitorTest, TheMinimumSizeKeepsEveryLabelWhole) {
  root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
  for (const bool with_cards : {false, true}) {
    if (with_cards) {
      save("Press_Line_With_A_Long_Name", "10.0.0.2");
      save("Filler", "10.0.0.3");
      app->open_machine("Press_Line_With_A_Long_Name", false);
      app->open_machine("Filler", false);
    }
    for (const QSize size : {QSize(1280, 650), root->minimumSize()}) {
      SCOPED_TRACE(std::to_string(size.width()) + (with_cards ? " with cards" : " empty"));
      root->resize(size);
      QApplication::processEvents();
      detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);  // the cards follow the new width
      EXPECT_EQ(testing::layout_problems_at(root, size), "");
    }
  }
}

TEST_F(PlantMonitorTest, ProfileChooserFollowsTheSavedProfiles) {
  EXPECT_EQ(app->profile_combo->count(), 0);
  save("Zeta", "10.0.0.9");
  save("Beta", "10.0.0.8");
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  EXPECT_EQ(app->profile_combo->currentText().toStdString(), "Beta");
  app->profile_combo->setCurrentIndex(1);
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  EXPECT_EQ(app->profile_combo->currentText().toStdString(), "Zeta") << "a listed choice is kept";
  app->profile_store->delete_profile("Zeta");
  app->profile_store->delete_profile("Beta");
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  EXPECT_EQ(app->profile_combo->currentText().toStdString(), "");
}

struct AddMachineCase {
  const char* name;
  const char* plc_path;
  const char* poll;
  const char* message;
};

TEST_F(PlantMonitorTest, AddMachineRefusesBadEntriesAndStaysOpen) {
  save("Line3 Press", "127.0.0.2");
  const AddMachineCase cases[] = {
      {"   ", "10.0.0.5", "0.5", "Enter a machine name."},
      {"Oven", " \t ", "0.5", "Enter the PLC IP address or route."},
      {"Oven", "10.0.0.5", "fast", "Poll seconds must be a number."},
      {"Oven", "10.0.0.5", "nan", "Poll seconds must be a number."},
      {"Oven", "10.0.0.5", "inf", "Poll seconds must be a number."},
      {"Oven", "10.0.0.5", "", "Poll seconds must be a number."},
      {"Oven", "10.0.0.5", "0", "Poll seconds must be 0.1 or greater."},
      {"Oven", "10.0.0.5", "0.05", "Poll seconds must be 0.1 or greater."},
      {"!?/.", "10.0.0.5", "0.5", "Machine name is invalid."},
      {"LINE3 press", "10.0.0.5", "0.5", "A machine profile named 'Line3 Press' already exists."},
      {" line3 press! ", "10.0.0.5", "0.5", "A machine profile named 'Line3 Press' already exists."},
  };
  app->add_machine();
  AddMachineDialog* dialog = app->add_machine_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->focusWidget(), dialog->name_entry);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.plc_path + " / " + c.poll);
    dialogs->clear_calls();
    dialog->name_entry->setText(QString::fromUtf8(c.name));
    dialog->plc_entry->setText(c.plc_path);
    dialog->poll_entry->setText(c.poll);
    dialog->poll_entry->setFocus();
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    if (std::string(c.message) == "Enter a machine name.") {
      EXPECT_EQ(dialog->focusWidget(), dialog->name_entry);
    }
    ASSERT_EQ(dialogs->calls().size(), 1U);
    EXPECT_EQ(dialogs->calls()[0].kind, Kind::ERROR_MESSAGE);
    EXPECT_EQ(dialogs->calls()[0].title, "Add Machine");
    EXPECT_EQ(dialogs->calls()[0].text, c.message);
    EXPECT_EQ(dialogs->calls()[0].parent, dialog);
    EXPECT_EQ(app->add_machine_dialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
  }
  EXPECT_EQ(app->profile_store->list_names(), std::vector<std::string>{"Line3 Press"});
  EXPECT_TRUE(app->machine_windows.empty());
  QTest::mouseClick(dialog->cancel_button, Qt::LeftButton);
  EXPECT_TRUE(eventually([&] { return !app->add_machine_dialog(); }));
  // Escape closes it too, saving nothing.
  app->add_machine();
  ASSERT_TRUE(app->add_machine_dialog());
  app->add_machine_dialog()->name_entry->setText("Oven");
  app->add_machine_dialog()->plc_entry->setText("10.0.0.5");
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->add_machine_dialog()));
  QTest::keyClick(app->add_machine_dialog()->name_entry, Qt::Key_Escape);
  EXPECT_TRUE(eventually([&] { return !app->add_machine_dialog(); }));
  EXPECT_EQ(app->profile_store->list_names(), std::vector<std::string>{"Line3 Press"});
}

TEST_F(PlantMonitorTest, AddMachineSavesTheCleanNameAndOpensIt) {
  app->add_machine();
  AddMachineDialog* dialog = app->add_machine_dialog();
  ASSERT_TRUE(dialog);
  dialog->name_entry->setText("  Line 3 / Press! ");
  dialog->plc_entry->setText(" 10.0.0.5,1,0 ");
  dialog->poll_entry->setText(" 0.25 ");
  // Return in any entry means "Save & Open".
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  QTest::keyClick(dialog->plc_entry, Qt::Key_Return);
  EXPECT_TRUE(dialogs->calls().empty()) << dialogs->last()->text;
  EXPECT_TRUE(eventually([&] { return !app->add_machine_dialog(); }));

  const auto profile = app->profile_store->load("Line 3  Press");
  EXPECT_EQ(profile.name, "Line 3  Press");
  EXPECT_EQ(profile.plc_path, "10.0.0.5,1,0");
  EXPECT_EQ(profile.poll_seconds, 0.25);
  EXPECT_TRUE(profile.tags.empty());
  EXPECT_TRUE(profile.read_only);
  EXPECT_EQ(open_names(), std::vector<std::string>{"Line 3  Press"});
  EXPECT_EQ(app->selected_machine_name, "Line 3  Press");
  EXPECT_EQ(app->profile_combo->currentText().toStdString(), "Line 3  Press");
  ASSERT_TRUE(toplevel("Line 3  Press"));
  EXPECT_EQ(toplevel("Line 3  Press")->windowTitle().toStdString(), "Kelmora Ovrin — Line 3  Press — 10.0.0.5,1,0");
  EXPECT_TRUE(toplevel("Line 3  Press")->isVisible());
  EXPECT_EQ(text_of(window("Line 3  Press"), "profile_label"), "Loaded profile: Line 3  Press");
  EXPECT_EQ(text_of(window("Line 3  Press"), "ip_entry"), "10.0.0.5,1,0");
}

// A click delivered through the widget's window, as the window system delivers the user's: a modal
// window still registered blocks it, where a click sent to the widget itself would get through.
void user_click(QWidget* widget) {
  QWidget* top = widget->window();
  ASSERT_TRUE(top->windowHandle());
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

TEST_F(PlantMonitorTest, AfterSaveAndOpenEveryWindowTakesInput) {
  root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
  auto* add_button = root->findChild<QPushButton*>("add_machine_button");
  ASSERT_TRUE(add_button);
  for (const char* name : {"Press", "Oven"}) {
    SCOPED_TRACE(name);
    user_click(add_button);
    AddMachineDialog* dialog = app->add_machine_dialog();
    ASSERT_TRUE(dialog) << "the plant monitor took the click";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(QGuiApplication::modalWindow(), dialog->windowHandle());
    dialog->name_entry->setText(name);
    dialog->plc_entry->setText("10.0.0.5");
    if (std::string(name) == "Press") {
      user_click(dialog->save_button);
    } else {
      dialog->plc_entry->setFocus();
      QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
    }
    ASSERT_TRUE(eventually([&] { return !app->add_machine_dialog(); }));
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    MachineWindow* machine = window(name);
    ASSERT_TRUE(machine);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(toplevel(name)));
    const int connects = plc_state->connect_count();
    user_click(child<QPushButton>(machine, "connect_button"));
    EXPECT_EQ(text_of(machine, "status_label"), "Connecting and loading read-only controller definitions...");
    ASSERT_TRUE(eventually([&] { return machine->snapshot != nullptr; }));
    EXPECT_EQ(plc_state->connect_count(), connects + 1);
  }
  EXPECT_EQ(open_names(), (std::vector<std::string>{"Press", "Oven"}));
}

struct InformationCase {
  const char* what;
  std::function<void(PlantMonitorTest&)> prepare;
  std::function<void(KelmoraOvrinApp&)> action;
  const char* title;
  const char* text;
};

TEST_F(PlantMonitorTest, CommandsWithNothingToWorkOnSayWhy) {
  const InformationCase cases[] = {
      {"open with an empty chooser", [](PlantMonitorTest&) {}, [](KelmoraOvrinApp& a) { a.open_selected_machine(); },
       "Multi-Machine", "Create or save at least one Machine Profile first."},
      {"open all without profiles", [](PlantMonitorTest&) {}, [](KelmoraOvrinApp& a) { a.open_all_profiles(); },
       "Multi-Machine", "No saved Machine Profiles were found."},
      {"start all with nothing open", [](PlantMonitorTest&) {}, [](KelmoraOvrinApp& a) { a.start_all(); }, "Start All",
       "Open one or more machines first."},
      {"start a machine never connected",
       [](PlantMonitorTest& t) {
         t.save("Filler", "10.0.0.7", {"Line_Speed"});
         t.app->open_machine("Filler", false);
       },
       [](KelmoraOvrinApp& a) { a.start_selected(); }, "Start Machine",
       "Open Filler and click 'Connect & Load Tags' first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(*this);
    dialogs->clear_calls();
    c.action(*app);
    ASSERT_EQ(dialogs->calls().size(), 1U);
    EXPECT_EQ(dialogs->calls()[0].kind, Kind::INFORMATION);
    EXPECT_EQ(dialogs->calls()[0].parent, root.data());
    EXPECT_EQ(dialogs->calls()[0].title, c.title);
    EXPECT_EQ(dialogs->calls()[0].text, c.text);
  }
  EXPECT_FALSE(window("Filler")->monitor);
}

TEST_F(PlantMonitorTest, OpeningFocusingAndClosingMachines) {
  save("Press", "10.0.0.2");
  save("Filler", "10.0.0.3");
  save("Palletiser", "10.0.0.4");
  app->profile_combo->setCurrentText("Press");
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  app->open_all_profiles();
  EXPECT_EQ(open_names(), (std::vector<std::string>{"Filler", "Palletiser", "Press"}));
  EXPECT_EQ(app->selected_machine_name, "Press");
  QWidget* filler = toplevel("Filler");

  // Opening an open machine changes neither the window nor the selection.
  app->open_machine("Filler");
  EXPECT_EQ(toplevel("Filler"), filler);
  EXPECT_EQ(app->selected_machine_name, "Press");
  app->open_all_profiles();
  EXPECT_EQ(open_names().size(), 3U);

  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(app->count_var.get(), "Open: 3");

  // Close Machine: gone at once, the next refresh selects the first remaining machine.
  QPointer<QWidget> press = toplevel("Press");
  app->close_selected_machine();
  EXPECT_EQ(open_names(), (std::vector<std::string>{"Filler", "Palletiser"}));
  EXPECT_FALSE(app->selected_machine_name);
  EXPECT_TRUE(eventually([&] { return press.isNull(); }));
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(app->selected_machine_name, "Filler");
  EXPECT_EQ(app->count_var.get(), "Open: 2");

  // The window's own close button goes through the plant monitor too.
  detail::KelmoraOvrinAppHooks::select_machine(*app, "Palletiser");
  QPointer<QWidget> palletiser = toplevel("Palletiser");
  palletiser->close();
  EXPECT_EQ(open_names(), std::vector<std::string>{"Filler"});
  EXPECT_FALSE(app->selected_machine_name);
  EXPECT_TRUE(eventually([&] { return palletiser.isNull(); }));

  // A window destroyed behind the plant monitor's back is dropped at the next refresh.
  app->open_machine("Press", false);
  EXPECT_EQ(app->selected_machine_name, "Press");
  delete toplevel("Press");
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(open_names(), std::vector<std::string>{"Filler"});
  EXPECT_EQ(app->selected_machine_name, "Filler");

  // A profile that cannot be read opens nothing and says why.
  {
    std::ofstream broken(folder.path() / "profiles" / "Broken.json");
    broken << "{ not json";
  }
  dialogs->clear_calls();
  app->open_machine("Broken");
  EXPECT_EQ(open_names(), std::vector<std::string>{"Filler"});
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Open Machine");
}

TEST_F(PlantMonitorTest, OpenAllProfilesShowsTheWindowsWithoutActivatingThem) {
  save("Press", "10.0.0.2");
  save("Filler", "10.0.0.3");
  root->show();
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  app->open_all_profiles();
  for (const char* name : {"Filler", "Press"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(toplevel(name));
    EXPECT_TRUE(toplevel(name)->isVisible());
    EXPECT_TRUE(toplevel(name)->testAttribute(Qt::WA_ShowWithoutActivating));
  }
  QApplication::processEvents();
  // The offscreen platform activates every window it shows, whatever it is asked; a window system
  // does what the attribute says.
  if (QGuiApplication::platformName() != "offscreen") {
    EXPECT_EQ(QApplication::activeWindow(), root.data());
  }
  // Asked for by name, a machine does come to the front.
  app->close_machine("Press");
  app->open_machine("Press");
  EXPECT_FALSE(toplevel("Press")->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(QTest::qWaitForWindowActive(toplevel("Press")));
}

TEST_F(PlantMonitorTest, ALongNameOnACardIsCutWithAnEllipsisAndShownWholeInTheTooltip) {
  const std::string long_name = "Line 3 Hydraulic Press With Automatic Die Change And Transfer Robot";
  save(long_name, "10.0.0.2");
  save("Oven", "10.0.0.3");
  app->open_all_profiles();
  root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  QApplication::processEvents();
  const DashboardCard& cut = card(long_name);
  auto* name = dynamic_cast<ElidedLabel*>(cut.name);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text().toStdString(), long_name);
  const QString shown = name->shown_text();
  EXPECT_TRUE(shown.endsWith(QString::fromUtf8("…"))) << shown.toStdString();
  EXPECT_LT(shown.size(), static_cast<qsizetype>(long_name.size()));
  EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), name->contentsRect().width());
  EXPECT_LT(name->geometry().right(), cut.badge->geometry().left()) << "the name runs into the badge";
  EXPECT_EQ(cut.card->toolTip().toStdString(), long_name);
  EXPECT_EQ(cut.name->toolTip().toStdString(), long_name);
  auto* whole = dynamic_cast<ElidedLabel*>(card("Oven").name);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->shown_text().toStdString(), "Oven");
}

TEST_F(PlantMonitorTest, DashboardColumnsFollowTheSurfaceWidth) {
  const std::pair<int, int> widths[] = {{0, 2}, {500, 2}, {900, 2}, {1079, 2}, {1080, 3}, {1439, 3}, {1440, 4}, {1900, 5}};
  for (const auto& [width, columns] : widths) EXPECT_EQ(dashboard_columns(width), columns) << width;
}

TEST_F(PlantMonitorTest, CardsAreRebuiltOnlyWhenTheStructureChanges) {
  save("Press", "10.0.0.2");
  save("Filler", "10.0.0.3");
  app->open_machine("Press", false);
  app->open_machine("Filler", false);
  root->show();
  root->resize(1300, 650);
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  const int width = app->dashboard_canvas->viewport()->width();
  ASSERT_GE(width, 1080);
  ASSERT_LT(width, 1440);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->columns, 3);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->names, (std::vector<std::string>{"Press", "Filler"}));
  const QFrame* press = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card;
  const QLabel* press_plc = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").plc;

  // Only the saved profile counts: an edit in the window shows once it is saved.
  set_text_of(window("Press"), "ip_entry", "10.9.9.9");
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(label_text(press_plc), "PLC: 10.0.0.2");
  save("Press", "10.0.0.22");
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card, press) << "same machines, same columns: updated in place";
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").plc, press_plc);
  EXPECT_EQ(label_text(press_plc), "PLC: 10.0.0.22");
  // Without a profile file the card falls back to the window's text.
  app->profile_store->delete_profile("Press");
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(label_text(press_plc), "PLC: 10.9.9.9");

  // A change of selection moves the highlight without a rebuild.
  detail::KelmoraOvrinAppHooks::select_machine(*app, "Press");
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card, press);
  EXPECT_TRUE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").selected);
  EXPECT_FALSE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Filler").selected);
  EXPECT_TRUE(press->styleSheet().contains("3px solid"));
  EXPECT_TRUE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Filler").card->styleSheet().contains("1px solid #cfd8e3"));

  // Narrower: two columns, new cards.
  root->resize(1000, 650);
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->columns, 2);
  EXPECT_NE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card, press);

  // Another machine: rebuilt again, in opening order.
  const QFrame* before = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card;
  save("Oven", "10.0.0.4");
  app->open_machine("Oven", false);
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->names, (std::vector<std::string>{"Press", "Filler", "Oven"}));
  EXPECT_NE(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press").card, before);
  EXPECT_EQ(app->count_var.get(), "Open: 3");
}

TEST_F(PlantMonitorTest, TheScrollRangeFollowsTheCards) {
  for (const char* name : {"Press", "Filler", "Oven"}) {
    save(name, "10.0.0.2");
    app->open_machine(name, false);
  }
  // Drawn before the window is shown: two columns, two rows.
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->columns, 2);
  // Shown wide: one row fits, and the two-row height does not linger as a scroll range.
  root->show();
  root->resize(1300, 650);
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  QApplication::processEvents();
  EXPECT_EQ(detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*app)->columns, 3);
  const QScrollBar* bar = app->dashboard_canvas->verticalScrollBar();
  EXPECT_EQ(bar->maximum(), 0);
  // Small: two rows do not fit, so the surface scrolls instead of squeezing the cards.
  root->resize(root->minimumSize());
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  QApplication::processEvents();
  EXPECT_GT(bar->maximum(), 0);
  const QFrame* oven = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Oven").card;
  EXPECT_GE(oven->height(), oven->minimumSizeHint().height());
}

TEST_F(PlantMonitorTest, CardClicksSelectAndADoubleClickOpens) {
  save("Press", "10.0.0.2");
  save("Filler", "10.0.0.3");
  app->open_machine("Press", false);
  app->open_machine("Filler", false);
  root->show();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  ASSERT_EQ(app->selected_machine_name, "Filler");
  const DashboardCard& press = detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press");
  // The PLC line is not bound: clicking it changes nothing.
  QTest::mouseClick(press.plc, Qt::LeftButton);
  EXPECT_EQ(app->selected_machine_name, "Filler");
  QTest::mouseClick(press.name, Qt::LeftButton);
  EXPECT_EQ(app->selected_machine_name, "Press");
  QTest::mouseClick(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Filler").card, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(app->selected_machine_name, "Filler");

  // A double click anywhere on the card of a machine closed meanwhile opens it again: the frame, the
  // name, the badge, the PLC line, the metrics, the state line and the values.
  using Part = std::function<QWidget*(const DashboardCard&)>;
  const std::vector<std::pair<const char*, Part>> parts = {
      {"frame", [](const DashboardCard& c) { return static_cast<QWidget*>(c.card); }},
      {"name", [](const DashboardCard& c) { return static_cast<QWidget*>(c.name); }},
      {"badge", [](const DashboardCard& c) { return static_cast<QWidget*>(c.badge); }},
      {"plc", [](const DashboardCard& c) { return static_cast<QWidget*>(c.plc); }},
      {"quality", [](const DashboardCard& c) { return static_cast<QWidget*>(c.quality); }},
      {"state", [](const DashboardCard& c) { return static_cast<QWidget*>(c.state); }},
      {"value", [](const DashboardCard& c) { return static_cast<QWidget*>(c.values.front()); }},
  };
  for (const auto& [what, part] : parts) {
    SCOPED_TRACE(what);
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    QWidget* target = part(detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Press"));
    toplevel("Press")->close();
    ASSERT_EQ(open_names(), std::vector<std::string>{"Filler"});
    QTest::mouseDClick(target, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(open_names(), (std::vector<std::string>{"Filler", "Press"}));
  }
}

TEST(DashboardColours, EachRoleHasItsColour) {
  using view::CardRole;
  const std::pair<CardRole, const char*> cases[] = {
      {CardRole::CHECK, "#b45309"},   {CardRole::FAULTED, "#b42318"}, {CardRole::RUNNING, "#1f6d3a"},
      {CardRole::IDLE, "#0b66c3"},    {CardRole::STOPPED, "#b45309"}, {CardRole::OFFLINE, "#5d6b79"},
      {CardRole::UNKNOWN, "#7a8794"},
  };
  for (const auto& [role, colour] : cases) EXPECT_STREQ(role_colour(role), colour) << static_cast<int>(role);
}

// One machine through its life: opened, connected, monitoring, a bad tag, a fault, lost controller.
TEST_F(PlantMonitorTest, CardFollowsTheMachineThroughItsStates) {
  // A whole-machine fault, which opens a machine-fault incident when it goes active.
  plc_state->tags["Machine_Fault"] = atomic("BOOL");
  plc_state->set("Machine_Fault", plc::Value(false));
  save("Press", "127.0.0.1", {"Line_Speed", "Part_Count", "Recipe_Name", "Motor_Overload_Fault"});
  app->open_machine("Press", false);
  MachineWindow* press = window("Press");

  const DashboardCard* c = &card("Press");
  EXPECT_EQ(label_text(c->name), "Press");
  EXPECT_EQ(label_text(c->badge), "● OPEN");
  EXPECT_EQ(label_text(c->state), "MACHINE STATE: OFFLINE");
  EXPECT_EQ(label_colour(c->state), "#5d6b79");
  EXPECT_EQ(label_colour(c->badge), "#5d6b79");
  EXPECT_EQ(label_text(c->quality), "Quality: NO DATA");
  EXPECT_EQ(label_text(c->count), "Live Tags: 0");
  EXPECT_EQ(label_text(c->plc), "PLC: 127.0.0.1");
  EXPECT_EQ(value_texts("Press"), (std::vector<std::string>{CARD_PLACEHOLDER, "", "", "", ""}));
  EXPECT_EQ(label_colour(c->values[0]), CARD_PLACEHOLDER_TEXT);
  EXPECT_EQ(label_colour(c->values[4]), CARD_PLACEHOLDER_TEXT);
  EXPECT_TRUE(state_source_becomes(press, "State source: automatic discovery (waiting for GOOD live data)"));

  connect("Press");
  EXPECT_EQ(label_text(card("Press").badge), "● CONNECTED");
  EXPECT_EQ(label_text(card("Press").state), "MACHINE STATE: UNKNOWN");
  EXPECT_TRUE(state_source_becomes(press, "State source: Cell.Running, Cell.Idle (waiting for GOOD live data)"));

  const QFrame* frame = card("Press").card;
  start("Press", "Cell.Running");
  ASSERT_TRUE(badge_becomes("Press", "MONITORING"));
  c = &card("Press");
  EXPECT_EQ(c->card, frame) << "values and states change in place";
  EXPECT_EQ(label_text(c->state), "MACHINE STATE: RUNNING");
  EXPECT_EQ(label_colour(c->state), "#1f6d3a");
  EXPECT_EQ(label_text(c->quality), "Quality: GOOD");
  EXPECT_EQ(label_text(c->count), "Live Tags: 4");
  EXPECT_TRUE(state_source_becomes(press, "State source: Cell.Running, Cell.Idle"));
  // No dashboard tags: the first table tags, formatted for a glance, in the normal colour.
  EXPECT_EQ(value_texts("Press"), (std::vector<std::string>{"Line_Speed = 12.500", "Part_Count = 100",
                                                             "Recipe_Name = 'Bracket A'", "Motor_Overload_Fault = False", ""}));
  EXPECT_EQ(label_colour(c->values[0]), CARD_TEXT);
  EXPECT_EQ(app->monitoring_var.get(), "Monitoring: 1");

  // Seven dashboard tags: the first five, with "—" for a tag without a row and for a BAD one.
  save("Press", "127.0.0.1", {"Line_Speed", "Part_Count", "Recipe_Name", "Motor_Overload_Fault"},
       {"Part_Count", " ", "Not_Polled", "Line_Speed", "Recipe_Name", "Motor_Overload_Fault", "Cycle_Age"});
  plc_state->set("Line_Speed", FakePlc::Error{"Path destination unknown"});
  plc_state->set("Part_Count", plc::Value(101));
  ASSERT_TRUE(eventually([&] { return label_text(card("Press").quality) == "Quality: CHECK"; }));
  EXPECT_TRUE(eventually([&] { return value_texts("Press")[0] == "Part_Count = 101"; }));
  EXPECT_EQ(value_texts("Press"), (std::vector<std::string>{"Part_Count = 101", "Not_Polled = —", "Line_Speed = —",
                                                             "Recipe_Name = 'Bracket A'", "Motor_Overload_Fault = False"}));
  EXPECT_EQ(label_colour(card("Press").state), "#b45309") << "CHECK wins over RUNNING";
  EXPECT_EQ(label_text(card("Press").state), "MACHINE STATE: RUNNING");

  // A machine fault opens an incident: FAULTED in red once the quality is good again.
  plc_state->set("Line_Speed", plc::Value(12.5));
  plc_state->set("Machine_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return label_text(card("Press").state) == "MACHINE STATE: FAULTED"; }))
      << label_text(card("Press").state);
  ASSERT_TRUE(eventually([&] { return label_text(card("Press").quality) == "Quality: GOOD"; }));
  EXPECT_EQ(label_colour(card("Press").state), "#b42318");
  EXPECT_EQ(label_colour(card("Press").badge), "#b42318");
  EXPECT_EQ(card("Press").card, frame);

  // The controller goes away: the monitor retries, communication is lost, the state is OFFLINE.
  plc_state->fail_connects("Connection refused");
  {
    std::lock_guard lock(plc_state->mutex);
    plc_state->values.clear();
  }
  ASSERT_TRUE(badge_becomes("Press", "RECONNECTING"));
  EXPECT_TRUE(eventually([&] { return label_text(card("Press").state) == "MACHINE STATE: OFFLINE"; }));

  app->stop_selected();
  ASSERT_TRUE(eventually([&] { return !press->monitor; }));
  EXPECT_TRUE(badge_becomes("Press", "CONNECTED"));
  EXPECT_EQ(app->monitoring_var.get(), "Monitoring: 0");
}

TEST_F(PlantMonitorTest, ExplicitStateConfigurationNamesItsTags) {
  save("Press", "127.0.0.1", {"Line_Speed"});
  app->open_machine("Press", false);
  MachineWindow* press = window("Press");
  connect("Press");
  // An explicit running tag that has not been polled yet.
  set_text_of(press, "running_tag_entry", " Cell.Running ");
  EXPECT_TRUE(state_source_becomes(press, "State source: Profile configuration: Cell.Running (waiting for GOOD live data)"));
  // Rules only, none of them with tags.
  set_text_of(press, "running_tag_entry", "");
  press->set_state_rules(profiles::parse_state_rules(R"([{"type": "cycle_age", "tags": []}])"));
  EXPECT_TRUE(state_source_becomes(press, "State source: Profile configuration: state rules (insufficient evidence)"));
  press->set_state_rules({});
  set_text_of(press, "ready_tag_entry", "Cell.Idle");
  set_text_of(press, "running_tag_entry", "Cell.Running");
  start("Press", "Cell.Running");
  EXPECT_TRUE(state_source_becomes(press, "State source: Profile configuration: Cell.Running, Cell.Idle"));
  EXPECT_TRUE(eventually([&] { return label_text(card("Press").state) == "MACHINE STATE: RUNNING"; }));
}

TEST_F(PlantMonitorTest, StartSelectedReportsAFailureWithTheMachinesName) {
  save("Press", "127.0.0.1", {"Line_Speed"});
  app->open_machine("Press", false);
  connect("Press");
  set_text_of(window("Press"), "ip_entry", "  ");
  dialogs->clear_calls();
  detail::KelmoraOvrinAppHooks::start_machine_from_card(*app, "Press");
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->kind, Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs->last()->title, "Start Machine");
  EXPECT_EQ(dialogs->last()->text, "Press: PLC path cannot be empty.");
  EXPECT_FALSE(window("Press")->monitor);
}

// Several machines, each on its own simulated controller on loopback, through the real client.
struct SimulatedPlant : PlantMonitorTest {
  std::map<std::string, std::unique_ptr<plcsim::Simulator>> sims;
  PlantMonitorOptions options() override { return {{}, dialogs, folder.path()}; }
  void TearDown() override {
    PlantMonitorTest::TearDown();
    for (auto& [name, sim] : sims) sim->stop();
  }
  void add(const std::string& name, std::vector<std::string> tags, std::vector<std::string> dashboard_tags = {}) {
    auto sim = std::make_unique<plcsim::Simulator>(std::make_shared<const image::ControllerImage>(
        image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json")));
    sim->start();
    save(name, sim->path(), std::move(tags), std::move(dashboard_tags));
    sims[name] = std::move(sim);
  }
};

TEST_F(SimulatedPlant, StartAllStartsTheConnectedAndListsTheRest) {
  add("Press", {"Motor1.Speed", "Cycle_Running"}, {"Motor1.Speed", "Cycle_Running", "Program:MainProgram.Step"});
  add("Filler", {"Motor1.Speed"});
  add("Oven", {"Motor1.Speed"});
  app->open_all_profiles();
  ASSERT_EQ(open_names(), (std::vector<std::string>{"Filler", "Oven", "Press"}));
  connect("Press");
  connect("Oven");
  set_text_of(window("Oven"), "ip_entry", "");

  dialogs->clear_calls();
  app->start_all();
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Start All");
  EXPECT_EQ(dialogs->last()->text,
            "These machines were not started because they are not connected or reported an error:\n\n"
            "Filler\nOven (PLC path cannot be empty.)");
  ASSERT_TRUE(window("Press")->monitor);
  EXPECT_FALSE(window("Filler")->monitor);
  EXPECT_FALSE(window("Oven")->monitor);
  ASSERT_TRUE(badge_becomes("Press", "MONITORING"));
  EXPECT_TRUE(eventually([&] { return value_texts("Press")[1] == "Cycle_Running = True"; }));
  EXPECT_EQ(value_texts("Press")[2], "Program:MainProgram.Step = —") << "not polled";
  EXPECT_EQ(label_text(card("Oven").badge), "● CONNECTED");
  EXPECT_EQ(label_text(card("Filler").badge), "● OPEN");
  EXPECT_EQ(app->monitoring_var.get(), "Monitoring: 1");

  // Start All again: the running machine is skipped, nothing new to report about it.
  dialogs->clear_calls();
  app->start_all();
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->text.find("Press"), std::string::npos);

  app->stop_all();
  EXPECT_TRUE(eventually([&] { return !window("Press")->monitor; }));
  EXPECT_TRUE(badge_becomes("Press", "CONNECTED"));

  // A lost controller while monitoring shows on its card only.
  set_text_of(window("Oven"), "ip_entry", sims["Oven"]->path());
  start("Press", "Motor1.Speed");
  start("Oven", "Motor1.Speed");
  sims["Press"]->stop();
  EXPECT_TRUE(badge_becomes("Press", "RECONNECTING"));
  EXPECT_EQ(label_text(card("Oven").badge), "● MONITORING");
}

// The project's client abandons a read when its run is stopped; a driver that cannot be interrupted
// (another client library, say) keeps a stopped run inside its read for as long as the read lasts.
struct SimulatedPlantDeafToStop : SimulatedPlant {
  PlantMonitorOptions options() override {
    plc::DriverFactory deaf = [](const std::string& path, const plc::ConnectOptions& connect) {
      plc::ConnectOptions without_stop = connect;
      without_stop.stop_requested = {};
      return plc::default_driver_factory()(path, without_stop);
    };
    return {deaf, dialogs, folder.path()};
  }
};

// What a machine's own start would refuse in a box of its own is listed by name in the one box.
TEST_F(SimulatedPlant, StartAllNamesEveryMachineItCouldNotStartInOneBox) {
  add("Filler", {});
  add("Oven", {"Motor1.Speed"});
  add("Press", {});
  app->open_all_profiles();
  for (const char* name : {"Filler", "Oven", "Press"}) connect(name);
  set_text_of(window("Oven"), "interval_entry", "fast");

  dialogs->clear_calls();
  app->start_all();
  ASSERT_EQ(dialogs->calls().size(), 1U);
  EXPECT_EQ(dialogs->last()->title, "Start All");
  EXPECT_EQ(dialogs->last()->text,
            "These machines were not started because they are not connected or reported an error:\n\n"
            "Filler (Select at least one tag.)\n"
            "Oven (Poll interval must be a number of 0.1 seconds or greater.)\n"
            "Press (Select at least one tag.)");
  for (const char* name : {"Filler", "Oven", "Press"}) EXPECT_FALSE(window(name)->monitor) << name;
}

// A run told to stop while its read is stalled is still running but no longer monitoring: Start
// Selected leaves it alone, Start All starts the machine again.
TEST_F(SimulatedPlantDeafToStop, ARunStillStoppingIsSkippedBySelectedButNotByStartAll) {
  add("Press", {"Motor1.Speed"});
  app->open_all_profiles();
  connect("Press");
  start("Press", "Motor1.Speed");
  plcsim::Faults stall;
  stall.stall_seconds = 30.0;
  sims["Press"]->set_faults(stall);
  QTest::qWait(400);
  MachineWindow* press = window("Press");
  app->stop_selected();
  ASSERT_TRUE(press->monitor && press->monitor->is_running()) << "still inside the stalled read";
  EXPECT_FALSE(press->is_monitoring());
  EXPECT_EQ(label_text(card("Press").badge), "● STOPPING");
  const plc::ReadOnlyMonitor* stopping = press->monitor.get();

  app->start_selected();
  EXPECT_EQ(press->monitor.get(), stopping);
  sims["Press"]->clear_faults();
  dialogs->clear_calls();
  app->start_all();
  EXPECT_TRUE(dialogs->calls().empty());
  ASSERT_TRUE(press->monitor);
  EXPECT_NE(press->monitor.get(), stopping);
  EXPECT_TRUE(badge_becomes("Press", "MONITORING"));
}

TEST_F(SimulatedPlant, ClosingThePlantMonitorDuringAStalledReadEndsPromptly) {
  add("Press", {"Motor1.Speed"});
  add("Filler", {"Motor1.Speed"});
  app->open_all_profiles();
  connect("Press");
  connect("Filler");
  start("Press", "Motor1.Speed");
  start("Filler", "Motor1.Speed");
  plcsim::Faults stall;
  stall.stall_seconds = 30.0;
  sims["Press"]->set_faults(stall);
  sims["Filler"]->set_faults(stall);
  // Long enough for both runs to be waiting on a reply that will not come.
  QTest::qWait(600);
  ASSERT_TRUE(window("Press")->monitor && window("Press")->monitor->is_running());

  std::vector<QPointer<QWidget>> windows{toplevel("Press"), toplevel("Filler")};
  const auto began = std::chrono::steady_clock::now();
  root->close();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the close must not wait for the stalled reads";
  EXPECT_TRUE(app->machine_windows.empty());
  EXPECT_TRUE(eventually([&] { return root.isNull(); }, std::chrono::seconds(2)));
  for (const auto& w : windows) EXPECT_TRUE(w.isNull());
}

}  // namespace
}  // namespace kelmora::ui::testing
