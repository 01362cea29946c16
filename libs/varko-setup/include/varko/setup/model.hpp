// The installer's model: every piece of state the window shows, the first
// screen, the timer step, the rules applied to each fresh agent status, the
// buttons' labels and actions, and the installation's report. It talks to the
// agent only through the agent's files and systemctl. Everything runs on the
// GUI thread except the installation task, which reports back with a queued
// call.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "varko/base/places.hpp"
#include "varko/base/secret.hpp"
#include "varko/setup/agent_files.hpp"
#include "varko/setup/clock.hpp"
#include "varko/setup/install.hpp"

namespace varko::setup {

enum class Screen {
  welcome,
  installing,
  permissions,
  code,
  rejecting,
  who,
  password,
  joining,
  done,
  linked,
  changePassword,
  working,
};
enum class Tone { neutral, warn, error };
enum class CodeState { asking, shown, expired, failed };

struct Message {
  Tone tone = Tone::neutral;
  QString text;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Claim {
  QString org;
  QString orgName;  // at most 64 characters
  QString by;       // at most 44 characters
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct DoneInfo {
  QString orgName;
  std::optional<QString> id;
  bool online = false;
};

// The case's name as written above ("welcome", "changePassword").
QString screenName(Screen s);

// What the model needs of the computer it runs on.
struct Environment {
  base::places::Env env;                  // HOME and the XDG folders
  std::filesystem::path exeDir;           // the running installer's folder
  std::filesystem::path shared = "/opt";  // the folder of prefixes for everyone
  std::string systemctl = kSystemctl;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  bool timer = true;     // false: the caller calls tick() itself
  InstallFault fault;    // tests: make an installation step fail
};

class Model : public QObject {
  Q_OBJECT
  // What the window shows, for QML: texts instead of the enums (the names of
  // screenName, "neutral"/"warn"/"error", "asking"/"shown"/"expired"/
  // "failed") and empty texts for absent values. All change with changed().
  Q_PROPERTY(QString screen READ screenText NOTIFY changed)
  Q_PROPERTY(QString messageTone READ messageTone NOTIFY changed)
  Q_PROPERTY(QString messageText READ messageText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(double elapsed READ elapsed NOTIFY changed)
  Q_PROPERTY(bool updating READ updating NOTIFY changed)
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
  Q_PROPERTY(QString secondaryLabel READ secondaryText NOTIFY changed)
  Q_PROPERTY(bool hasSecondary READ hasSecondary NOTIFY changed)
  Q_PROPERTY(bool primaryDisabled READ primaryDisabled NOTIFY changed)
  Q_PROPERTY(QString codeState READ codeStateText NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
  Q_PROPERTY(int codeLeft READ codeLeft NOTIFY changed)
  Q_PROPERTY(bool blinkOn READ blinkOn NOTIFY changed)
  Q_PROPERTY(bool hasConsole READ hasConsole NOTIFY changed)
  Q_PROPERTY(QString claimOrgName READ claimOrgName NOTIFY changed)
  Q_PROPERTY(QString claimBy READ claimBy NOTIFY changed)
  Q_PROPERTY(QString deviceId READ deviceIdText NOTIFY changed)
  Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY changed)
  Q_PROPERTY(bool inputGranted READ inputGranted NOTIFY changed)
  Q_PROPERTY(bool hasDone READ hasDone NOTIFY changed)
  Q_PROPERTY(QString doneOrgName READ doneOrgName NOTIFY changed)
  Q_PROPERTY(QString doneId READ doneId NOTIFY changed)
  Q_PROPERTY(bool doneOnline READ doneOnline NOTIFY changed)
  Q_PROPERTY(int passwordLength READ passwordLength NOTIFY changed)
  Q_PROPERTY(int repeatPasswordLength READ repeatPasswordLength NOTIFY changed)

 public:
  using Mono = std::chrono::steady_clock::time_point;

  static constexpr int closeAfter = 30;
  static constexpr std::chrono::milliseconds whoDelay{3000};
  static constexpr std::chrono::milliseconds silence{25000};

  // With `preview` the model reads no status, starts no installation and no
  // timer.
  Model(Environment environment, bool preview, QObject* parent = nullptr);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- state ----
  Screen screen() const { return screen_; }
  const std::optional<Message>& message() const { return message_; }
  const std::optional<Status>& status() const { return status_; }
  CodeState codeState() const { return codeState_; }
  const std::optional<QString>& code() const { return code_; }
  const std::optional<Mono>& codeUntil() const { return codeUntil_; }
  const std::optional<Claim>& claim() const { return claim_; }
  const std::optional<DoneInfo>& done() const { return done_; }
  Mono since() const { return since_; }
  Mono now() const { return now_; }
  Mono copiedUntil() const { return copiedUntil_; }
  int countdown() const { return countdown_; }
  bool updating() const { return updating_; }
  bool hasConfig() const { return config_.has_value(); }
  const std::optional<QString>& problem() const { return problem_; }
  bool passwordEmpty() const { return password_.empty(); }
  bool repeatPasswordEmpty() const { return repeatPassword_.empty(); }
  bool installRunning() const { return task_.joinable() && !taskDone_; }
  struct Pending {
    std::uint64_t id = 0;
    Mono at{};
  };
  const std::optional<Pending>& pending() const { return pending_; }
  const Places& places() const { return places_; }

  // ---- derived ----
  int codeLeft() const;
  bool whoWaiting() const;
  std::optional<QString> deviceID() const;
  bool busy() const;
  QString primaryLabel() const;
  std::optional<QString> secondaryLabel() const;
  bool primaryDisabled() const;

  // ---- for QML ----
  QString screenText() const { return screenName(screen_); }
  QString messageTone() const;
  QString messageText() const { return message_ ? message_->text : QString(); }
  // Seconds from the last change of screen to `now`; negative right after a
  // change, before the next tick.
  double elapsed() const;
  QString secondaryText() const { return secondaryLabel().value_or(QString()); }
  bool hasSecondary() const { return secondaryLabel().has_value(); }
  QString codeStateText() const;
  QString codeText() const;
  // The waiting dot's phase: on during even half seconds of `now`.
  bool blinkOn() const;
  bool hasConsole() const { return consoleUrl().has_value(); }
  QString claimOrgName() const { return claim_ ? claim_->orgName : QString(); }
  QString claimBy() const { return claim_ ? claim_->by : QString(); }
  QString deviceIdText() const { return deviceID().value_or(QString()); }
  bool screenGranted() const { return status_ && status_->permissions && status_->permissions->screen; }
  bool inputGranted() const { return status_ && status_->permissions && status_->permissions->input; }
  bool hasDone() const { return done_.has_value(); }
  QString doneOrgName() const { return done_ ? done_->orgName : QString(); }
  QString doneId() const { return done_ && done_->id ? *done_->id : QString(); }
  bool doneOnline() const { return done_ && done_->online; }
  // The number of characters typed into each password field.
  int passwordLength() const;
  int repeatPasswordLength() const;

  // The two password fields as the window types into them (0: the password,
  // 1: its repetition): `text` is appended, erase() removes the last
  // character. The texts go straight into wiping storage.
  Q_INVOKABLE void type(int field, QString text);
  Q_INVOKABLE void erase(int field);
  // The linked screen's "Cambiar…": the notice goes and the password change
  // opens.
  Q_INVOKABLE void changePassword();
  // The code screen's link to the organisation's console.
  Q_INVOKABLE void openConsole();
  // Texto::shown and Texto::countdown, for the views.
  Q_INVOKABLE QString shown(const QString& text, int max) const;
  Q_INVOKABLE QString countdownText(int seconds) const;

  // ---- operations ----
  Q_INVOKABLE void primary();
  Q_INVOKABLE void secondary();
  Q_INVOKABLE void close();
  void tick();
  void go(Screen s);
  void follow(const Status& s);
  void newCode(std::optional<Message> note = std::nullopt);
  // The two password fields. The text is taken into wiping storage and the
  // caller's copy cleared.
  void setPassword(QString& text);
  void setRepeatPassword(QString& text);
  void clearFields();
  // The password when both fields are acceptable; otherwise none and a notice.
  std::optional<SecretBytes> readPassword();

  bool sameAgent() const;
  void install(bool updating);
  void installed(std::optional<std::string> failed);
  void afterInstall();
  void restartAgent();
  std::optional<Status> readStatus() const;
  // The organisation console's page for adding a computer, for the code
  // screen's link; none without a console address that begins "https://".
  std::optional<QUrl> consoleUrl() const;
  bool ask(const std::string& op, std::optional<std::string> org = std::nullopt,
           std::optional<SecretBytes> password = std::nullopt);

 signals:
  // Any field changed.
  void changed();
  // The program must end.
  void quitRequested();
  // Bring the window to the front and ask for the person's attention.
  void attentionRequested();
  // Put the text on the clipboard.
  void copyRequested(const QString& text);
  // `installed` has run for the installation that was under way.
  void installFinished();
  // Open this address in the browser.
  void openUrlRequested(const QUrl& url);

 private:
  friend void preview(Model&, int);
  friend void previewScreen(Model&, Screen, bool, const Status*);
  Mono monoNow() const { return env_.clock->monotonic(); }
  void setMessage(std::optional<Message> m) { message_ = std::move(m); }
  std::int64_t secondsUntil(std::optional<std::uint64_t> exp) const;
  void joined(const Status& s);
  void quit();

  Environment env_;
  Places places_;
  std::optional<Config> config_;
  std::optional<QString> problem_;

  Screen screen_ = Screen::welcome;
  std::optional<Message> message_;
  std::optional<Status> status_;
  CodeState codeState_ = CodeState::asking;
  std::optional<QString> code_;
  std::optional<Mono> codeUntil_;
  std::optional<Claim> claim_;
  std::optional<DoneInfo> done_;
  Mono since_{};
  Mono now_{};
  Mono copiedUntil_{};
  int countdown_ = 0;
  SecretBytes password_;
  SecretBytes repeatPassword_;
  bool updating_ = false;

  std::optional<Pending> pending_;
  std::optional<std::uint64_t> lastId_;
  bool enrolledBefore_ = false;  // the status before the one being followed
  FileStamp statusAtStart_;     // the status file when the installation began
  QTimer* timer_ = nullptr;
  std::thread task_;
  bool taskDone_ = false;
};

// The console's page for adding a computer: the configured address without
// the "/" at its ends, then "/#/agregar".
std::optional<QUrl> consoleUrl(const std::optional<Config>& config);

}  // namespace varko::setup
