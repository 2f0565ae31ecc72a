#pragma once
// What the option-dialog tests share: an application whose settings live in a
// temporary folder, language texts "T<n>" (so a box shows which text it was
// given), the XDG configuration folder moved into the temporary folder, a
// running alarm mapper, fresh ID counters, and message boxes answered by the
// test instead of the operator.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QMessageBox>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/sentinex_app.h"
#include "foundation/id_creater.h"
#include "foundation/string_util.h"
#include "intake/alarm_mapper.h"
#include "support/temp_folder.h"
#include "ui/dlg_option_alarm_event.h"
#include "ui/dlg_option_main.h"
#include "ui/dlg_option_page.h"

namespace option_test {

inline constexpr int kLanguageTextCount = 51;

inline constexpr int kIntegerRangePromptText = 49;

// One message box the dialog showed.
struct ShownBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// Counts the times a file is written (replaced by rename or rewritten in
// place), from the moment of construction.
class FileWriteCounter {
  public:
    FileWriteCounter(const std::string& folder, std::string fileName)
        : fileName_(std::move(fileName)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) {
            inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        }
    }
    ~FileWriteCounter() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileWriteCounter(const FileWriteCounter&) = delete;
    FileWriteCounter& operator=(const FileWriteCounter&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Writes seen since the last call.
    int TakeCount() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = read(fd_, buffer, sizeof(buffer));
            if (length <= 0) {
                return count;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && fileName_ == event->name) {
                    ++count;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    std::string fileName_;
    int fd_ = -1;
};

class OptionDialogTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
        savedConfigHome_ = oldConfig ? std::make_unique<std::string>(oldConfig) : nullptr;
        setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);

        app_.GetSettings().Load(SettingsPath());
        std::vector<std::string>& texts = app_.GetLanguage().Primary();
        texts.clear();
        // The shared texts, then the target page's, which lie past them.
        for (int i = 0; i < kLanguageTextCount || i <= CDlgOptionAlarmEvent::kTextDuplicateTarget;
             ++i) {
            texts.push_back(FormatString("T%d", i));
        }
        // The texts with places for values.
        texts[CDlgOptionMain::kTextUnstorableCharacters] += " %1";
        texts[kIntegerRangePromptText] += " %1 %2";
        texts[CDlgOptionAlarmEvent::kTextInvalidUrl] += " %1";
        CIDCreater::DestroyInstance();
        CIDCreater::GetInstance();
    }

    void TearDown() override {
        dialog_.reset();
        CIDCreater::DestroyInstance();
        if (savedConfigHome_) {
            setenv("XDG_CONFIG_HOME", savedConfigHome_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }

    std::string SettingsPath() const { return folder_ / "AppSettings.xml"; }
    std::string ConfigHome() const { return folder_ / "config"; }
    CLocalAppSettings& Settings() { return app_.GetSettings(); }

    // Opens the dialog (General page) with boxes answered by the test.
    CDlgOptionMain& Open() {
        dialog_ = std::make_unique<CDlgOptionMain>(app_, mapper_);
        dialog_->SetMessageBoxHandler([this](const QString& caption, const QString& text,
                                             QMessageBox::Icon icon,
                                             QMessageBox::StandardButtons buttons) {
            shown_.push_back({caption, text, icon, buttons});
            if (answers_.empty()) {
                return QMessageBox::Ok;
            }
            const QMessageBox::StandardButton answer = answers_.front();
            answers_.pop_front();
            return answer;
        });
        dialog_->show();
        dialog_->activateWindow();
        return *dialog_;
    }

    CDlgOptionPage* Page(int number) const { return dialog_->GetPage(number); }

    template <typename Widget>
    Widget* Control(int page, const char* name) const {
        Widget* widget = Page(page)->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* Edit(int page, const char* name) const { return Control<QLineEdit>(page, name); }
    void Type(int page, const char* name, const QString& text) const {
        Edit(page, name)->setText(text);
    }
    void Click(int page, const char* name) const { Control<QAbstractButton>(page, name)->click(); }
    QAbstractButton* Selector(const char* name) const {
        return dialog_->findChild<QAbstractButton*>(QString::fromLatin1(name));
    }
    // The control that gets the keyboard when the dialog is active.
    QWidget* Focused() const { return dialog_->focusWidget(); }

    // The texts of the boxes shown so far ("T31", ...), and forgets them.
    std::vector<QString> TakeShownTexts() {
        std::vector<QString> texts;
        for (const ShownBox& box : shown_) {
            texts.push_back(box.text);
        }
        shown_.clear();
        return texts;
    }

    TempFolder folder_;
    CSentinexApp app_;
    CAlarmMapper mapper_;
    std::unique_ptr<CDlgOptionMain> dialog_;
    std::vector<ShownBox> shown_;
    std::deque<QMessageBox::StandardButton> answers_;

  private:
    std::unique_ptr<std::string> savedConfigHome_;
};

}  // namespace option_test
