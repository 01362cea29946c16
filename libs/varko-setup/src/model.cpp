#include "varko/setup/model.hpp"

#include <QByteArray>
#include <QMetaObject>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>
#include <utility>

#include "varko/setup/texto.hpp"

namespace varko::setup {
namespace {

using namespace std::chrono_literals;

const QString kNoConfig = QStringLiteral("Este instalador no trae a qué servidor conectarse. Descárgalo de nuevo.");
const QString kInstalling = QStringLiteral("Instalando… No cierres esta ventana.");
const QString kStillInstalling = QStringLiteral("Sigue instalando. Puede tardar hasta un minuto.");
const QString kNoPermissions = QStringLiteral(
    "Sin los permisos, quien entre no verá la pantalla ni podrá usar el teclado. Puedes darlos después.");
const QString kMismatch = QStringLiteral("Las dos contraseñas no son iguales. Escribe la segunda otra vez.");

QString qs(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

// Overwrites the characters of this copy of a text, then empties it.
void wipeText(QString& s) {
  if (!s.isEmpty()) {
    QChar* d = s.data();  // detaches: another holder's copy stays theirs
    wipe(d, static_cast<std::size_t>(s.size()) * sizeof(QChar));
  }
  s.clear();
}

void wipeBytes(QByteArray& b) {
  if (!b.isEmpty()) wipe(b.data(), static_cast<std::size_t>(b.size()));
  b.clear();
}

SecretBytes takeText(QString& text) {
  QByteArray utf8 = text.toUtf8();
  SecretBytes out(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  wipeBytes(utf8);
  wipeText(text);
  return out;
}

bool both(const std::optional<Permissions>& p) { return p && p->screen && p->input; }

}  // namespace

QString screenName(Screen s) {
  static const char* const names[] = {"welcome", "installing", "permissions", "code",   "rejecting",      "who",
                                      "password", "joining",   "done",        "linked", "changePassword", "working"};
  return QLatin1String(names[static_cast<int>(s)]);
}

Model::Model(Environment environment, bool preview, QObject* parent)
    : QObject(parent), env_(std::move(environment)), places_(placesOf(env_.env, env_.exeDir, env_.shared)) {
  since_ = now_ = monoNow();
  copiedUntil_ = Mono::min();
  config_ = readConfig(places_.setupResource());
  if (!config_) {
    problem_ = kNoConfig;
    message_ = Message{Tone::error, kNoConfig};
  }
  if (preview) return;
  status_ = readStatus();
  std::error_code ec;
  const bool installedUnit = std::filesystem::exists(places_.unit, ec);
  if (installedUnit && status_) {
    if (sameAgent() && status_->device != "bad_config") {
      if (status_->enrollment) {
        go(Screen::linked);
      } else {
        afterInstall();
      }
    } else {
      install(status_->enrollment.has_value());
    }
  }
  if (env_.timer) {
    timer_ = new QTimer(this);
    timer_->setInterval(300);
    connect(timer_, &QTimer::timeout, this, &Model::tick);
    timer_->start();
  }
}

Model::~Model() {
  if (task_.joinable()) task_.join();
}

// ---- derived ----

int Model::codeLeft() const {
  if (!codeUntil_) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*codeUntil_ - now_).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

bool Model::whoWaiting() const { return screen_ == Screen::who && now_ - since_ < whoDelay; }

std::optional<QString> Model::deviceID() const {
  if (!status_ || !status_->display_id) return std::nullopt;
  return Texto::deviceID(QString::fromStdString(*status_->display_id));
}

bool Model::busy() const {
  return screen_ == Screen::installing || screen_ == Screen::rejecting || screen_ == Screen::joining ||
         screen_ == Screen::working;
}

QString Model::primaryLabel() const {
  auto byCode = [&] {
    switch (codeState_) {
      case CodeState::asking: return QStringLiteral("Pidiendo código…");
      case CodeState::shown:
        return now_ < copiedUntil_ ? QStringLiteral("Copiado") : QStringLiteral("Copiar código");
      case CodeState::expired: return QStringLiteral("Mostrar código nuevo");
      case CodeState::failed: return QStringLiteral("Reintentar");
    }
    return QString();
  };
  switch (screen_) {
    case Screen::welcome: return QStringLiteral("Instalar");
    case Screen::installing: return QStringLiteral("Instalando…");
    case Screen::permissions: return QStringLiteral("Ya los activé");
    case Screen::code:
    case Screen::rejecting: return byCode();
    case Screen::who: return QStringLiteral("Sí, continuar");
    case Screen::password: return QStringLiteral("Agregar equipo");
    case Screen::joining: return QStringLiteral("Agregando…");
    case Screen::done: return QStringLiteral("Cerrar");
    case Screen::linked: return QStringLiteral("Actualizar varko");
    case Screen::changePassword: return QStringLiteral("Guardar contraseña");
    case Screen::working: return updating_ ? QStringLiteral("Actualizando…") : QStringLiteral("Guardando…");
  }
  return QString();
}

std::optional<QString> Model::secondaryLabel() const {
  switch (screen_) {
    case Screen::welcome: return QStringLiteral("Cancelar");
    case Screen::permissions: return QStringLiteral("Seguir sin esto");
    case Screen::code:
    case Screen::rejecting: return QStringLiteral("Lo haré después");
    case Screen::who:
    case Screen::password:
    case Screen::joining: return QStringLiteral("Rechazar");
    case Screen::linked: return QStringLiteral("Cerrar");
    case Screen::changePassword: return QStringLiteral("Atrás");
    case Screen::installing:
    case Screen::done:
    case Screen::working: return std::nullopt;
  }
  return std::nullopt;
}

bool Model::primaryDisabled() const {
  return busy() || whoWaiting() || (screen_ == Screen::code && codeState_ == CodeState::asking) || !config_;
}

// ---- for QML ----

QString Model::messageTone() const {
  if (!message_) return QString();
  switch (message_->tone) {
    case Tone::neutral: return QStringLiteral("neutral");
    case Tone::warn: return QStringLiteral("warn");
    case Tone::error: return QStringLiteral("error");
  }
  return QString();
}

double Model::elapsed() const { return std::chrono::duration<double>(now_ - since_).count(); }

QString Model::codeStateText() const {
  switch (codeState_) {
    case CodeState::asking: return QStringLiteral("asking");
    case CodeState::shown: return QStringLiteral("shown");
    case CodeState::expired: return QStringLiteral("expired");
    case CodeState::failed: return QStringLiteral("failed");
  }
  return QString();
}

QString Model::codeText() const { return Texto::code(code_.value_or(QString())); }

bool Model::blinkOn() const {
  const auto halves = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count() / 500;
  return halves % 2 == 0;
}

namespace {

int lengthOf(const SecretBytes& secret) {
  QString text = QString::fromUtf8(secret.view().data(), static_cast<qsizetype>(secret.size()));
  const int n = Texto::graphemes(text);
  wipeText(text);
  return n;
}

}  // namespace

int Model::passwordLength() const { return lengthOf(password_); }
int Model::repeatPasswordLength() const { return lengthOf(repeatPassword_); }

void Model::type(int field, QString text) {
  SecretBytes& secret = field == 0 ? password_ : repeatPassword_;
  QByteArray utf8 = text.toUtf8();
  wipeText(text);
  secret.append(std::span(reinterpret_cast<const std::uint8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
  wipeBytes(utf8);
  emit changed();
}

void Model::erase(int field) {
  SecretBytes& secret = field == 0 ? password_ : repeatPassword_;
  if (secret.empty()) return;
  QString text = QString::fromUtf8(secret.view().data(), static_cast<qsizetype>(secret.size()));
  // The start of the last user-perceived character, in UTF-8 bytes.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.toEnd();
  const qsizetype start = finder.toPreviousBoundary();
  QByteArray kept = QStringView(text).left(std::max<qsizetype>(start, 0)).toUtf8();
  wipeText(text);
  secret = SecretBytes(std::string_view(kept.constData(), static_cast<std::size_t>(kept.size())));
  wipeBytes(kept);
  emit changed();
}

void Model::changePassword() {
  if (busy()) return;
  message_.reset();
  go(Screen::changePassword);
  emit changed();
}

void Model::openConsole() {
  if (auto url = consoleUrl()) emit openUrlRequested(*url);
}

QString Model::shown(const QString& text, int max) const { return Texto::shown(text, std::max(max, 1)); }

QString Model::countdownText(int seconds) const { return Texto::countdown(seconds); }

// ---- the timer step, screens and closing ----

void Model::tick() {
  now_ = monoNow();
  if (screen_ == Screen::done && countdown_ > 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_ - since_).count();
    auto r = closeAfter - elapsed;
    countdown_ = r >= 1 ? static_cast<int>(r) : 0;
    if (r <= 0) quit();
  }
  if ((screen_ == Screen::installing || (screen_ == Screen::working && updating_)) && now_ - since_ > 20s &&
      message_ && message_->text.startsWith(QLatin1String("Instalando"))) {
    message_ = Message{Tone::neutral, kStillInstalling};
  }
  switch (screen_) {
    case Screen::permissions:
    case Screen::code:
    case Screen::rejecting:
    case Screen::who:
    case Screen::password:
    case Screen::joining:
    case Screen::working:
      if (auto s = readStatus()) {
        enrolledBefore_ = status_ && status_->enrollment;
        status_ = std::move(s);
        follow(*status_);
      }
      break;
    default: break;
  }
  emit changed();
}

void Model::go(Screen s) {
  screen_ = s;
  since_ = monoNow();
}

void Model::close() {
  switch (screen_) {
    case Screen::installing:
    case Screen::rejecting:
    case Screen::joining:
    case Screen::working: return;
    case Screen::who:
    case Screen::password: ask("pair_reject"); break;
    default: break;
  }
  quit();
}

void Model::quit() { emit quitRequested(); }

// ---- following the agent ----

std::int64_t Model::secondsUntil(std::optional<std::uint64_t> exp) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto e = static_cast<std::int64_t>(std::min<std::uint64_t>(exp.value_or(0), static_cast<std::uint64_t>(kMax)));
  const std::int64_t unixNow =
      std::chrono::duration_cast<std::chrono::seconds>(env_.clock->wall().time_since_epoch()).count();
  std::int64_t left = 0;
  if (__builtin_sub_overflow(e, unixNow, &left)) left = unixNow < 0 ? kMax : std::numeric_limits<std::int64_t>::min();
  return left;
}

void Model::newCode(std::optional<Message> note) {
  const bool written = ask("pair_start");
  code_.reset();
  codeUntil_.reset();
  claim_.reset();
  codeState_ = written ? CodeState::asking : CodeState::failed;
  message_ = written ? std::move(note) : std::optional<Message>(Message{Tone::error, Texto::noResponse});
  go(Screen::code);
  emit changed();
}

void Model::joined(const Status& s) {
  done_ = DoneInfo{claim_ ? claim_->orgName : QStringLiteral("tu organización"),
                   s.display_id ? std::optional<QString>(Texto::deviceID(QString::fromStdString(*s.display_id)))
                                : std::nullopt,
                   s.device == "online"};
  message_.reset();
  pending_.reset();
  countdown_ = closeAfter;
  go(Screen::done);
}

void Model::follow(const Status& s) {
  const std::string state = s.pairing ? s.pairing->state : std::string("none");
  const bool answered = pending_ && s.request_id && *s.request_id == pending_->id;
  const bool silent = pending_ && now_ - pending_->at > silence;
  const Pairing none{};
  const Pairing& p = s.pairing ? *s.pairing : none;

  switch (screen_) {
    case Screen::permissions:
      if (both(s.permissions)) newCode();
      break;

    case Screen::code: {
      // A status from before the agent took the request for a new code still
      // shows the old pairing: only its answer ties a pairing to the request.
      const bool stale = codeState_ == CodeState::asking && pending_ && !answered;
      if (!stale) {
        if (state == "claimed") {
          claim_ = Claim{qs(p.org), Texto::shown(qs(p.org_name), 64), Texto::shown(qs(p.by), 44)};
          message_ = Message{Tone::warn, Texto::unknownOrg};
          pending_.reset();
          go(Screen::who);
          emit attentionRequested();
          break;
        }
        if (state == "waiting" && p.code && (!code_ || *code_ != QString::fromStdString(*p.code))) {
          const std::int64_t left = std::clamp<std::int64_t>(secondsUntil(p.exp), 1, 600);
          code_ = QString::fromStdString(*p.code);
          codeUntil_ = now_ + std::chrono::seconds(left);
          codeState_ = CodeState::shown;
          pending_.reset();
          if (!message_) message_ = Message{Tone::warn, Texto::knownOnly};
          break;
        }
        if (state == "expired" && codeState_ == CodeState::shown) {
          codeState_ = CodeState::expired;
          message_.reset();
          break;
        }
        if (state == "error" && codeState_ == CodeState::asking && answered) {
          codeState_ = CodeState::failed;
          pending_.reset();
          message_ = Message{Tone::error, Texto::problem(qs(p.error))};
          break;
        }
      }
      if (codeState_ == CodeState::asking && silent) {
        codeState_ = CodeState::failed;
        pending_.reset();
        message_ = Message{Tone::error, Texto::noResponse};
      } else if (codeState_ == CodeState::shown && codeLeft() == 0) {
        codeState_ = CodeState::expired;
        message_.reset();
      }
      break;
    }

    case Screen::rejecting:
      if (answered || silent) newCode(Message{Tone::neutral, Texto::rejected});
      break;

    case Screen::who:
    case Screen::password: {
      // An acceptance that the agent finished after it had gone silent.
      if (state == "done" || (s.enrollment && !enrolledBefore_)) {
        joined(s);
        break;
      }
      if (state != "claimed") {
        newCode(Message{Tone::error, Texto::problem(u"pairing_changed")});
        break;
      }
      const std::optional<QString> mine = claim_ ? std::optional<QString>(claim_->org) : std::nullopt;
      const std::optional<QString> theirs = p.org ? std::optional<QString>(qs(p.org)) : std::nullopt;
      if (mine != theirs) {
        newCode(Message{Tone::error, Texto::problem(u"pairing_changed")});
        break;
      }
      if (secondsUntil(p.exp) <= 59 && !message_) message_ = Message{Tone::warn, Texto::littleTime};
      break;
    }

    case Screen::joining:
      if (state == "done") {
        joined(s);
      } else if (state == "error" && answered) {
        pending_.reset();
        const QString e = qs(p.error);
        if (e.startsWith(QLatin1String("password")) || e == QLatin1String("network")) {
          message_ = Message{Tone::error, Texto::problem(e)};
          go(Screen::password);
        } else {
          newCode(Message{Tone::error, Texto::problem(e)});
        }
      } else if (silent) {
        pending_.reset();
        message_ = Message{Tone::error, Texto::noResponse};
        go(Screen::password);
      }
      break;

    case Screen::working: {
      if (updating_ || (!answered && !silent)) break;
      pending_.reset();
      // An answer that came in time wins over the silence measured with it.
      std::optional<QString> reason;
      if (answered) {
        if (s.request_error) reason = qs(s.request_error);
      } else {
        reason = QStringLiteral("silencio");
      }
      if (!reason) {
        message_ = Message{Tone::neutral, QStringLiteral("La contraseña de acceso se cambió.")};
        go(Screen::linked);
      } else {
        message_ = Message{Tone::error, Texto::problem(*reason)};
        go(Screen::changePassword);
      }
      break;
    }

    default: break;
  }
}

// ---- actions ----

void Model::primary() {
  if (primaryDisabled()) return;
  switch (screen_) {
    case Screen::welcome: install(false); break;
    case Screen::permissions: restartAgent(); break;
    case Screen::code:
      switch (codeState_) {
        case CodeState::asking: break;
        case CodeState::shown:
          if (code_) {
            emit copyRequested(*code_);
            copiedUntil_ = monoNow() + 2s;
          }
          break;
        case CodeState::expired:
        case CodeState::failed: newCode(); break;
      }
      break;
    case Screen::who:
      if (!whoWaiting()) {
        message_.reset();
        go(Screen::password);
      }
      break;
    case Screen::password: {
      std::optional<SecretBytes> p = readPassword();
      if (!p || !claim_) break;
      clearFields();
      if (ask("pair_accept", claim_->org.toStdString(), std::move(p))) {
        message_ = Message{Tone::neutral, QStringLiteral("Agregando este equipo…")};
        go(Screen::joining);
      } else {
        message_ = Message{Tone::error, Texto::noResponse};
      }
      break;
    }
    case Screen::done: quit(); break;
    case Screen::linked: install(true); break;
    case Screen::changePassword: {
      std::optional<SecretBytes> p = readPassword();
      if (!p) break;
      clearFields();
      if (ask("set_password", std::nullopt, std::move(p))) {
        updating_ = false;
        message_.reset();
        go(Screen::working);
      } else {
        message_ = Message{Tone::error, Texto::noResponse};
      }
      break;
    }
    case Screen::installing:
    case Screen::rejecting:
    case Screen::joining:
    case Screen::working: break;
  }
  emit changed();
}

void Model::secondary() {
  switch (screen_) {
    case Screen::permissions: newCode(Message{Tone::warn, kNoPermissions}); break;
    case Screen::who:
    case Screen::password:
      clearFields();
      if (ask("pair_reject")) {
        message_.reset();
        go(Screen::rejecting);
      } else {
        newCode();
      }
      break;
    case Screen::changePassword:
      clearFields();
      message_.reset();
      go(Screen::linked);
      break;
    default: close(); break;
  }
  emit changed();
}

void Model::setPassword(QString& text) {
  password_ = takeText(text);
  emit changed();
}

void Model::setRepeatPassword(QString& text) {
  repeatPassword_ = takeText(text);
  emit changed();
}

void Model::clearFields() {
  password_.clear();
  repeatPassword_.clear();
}

std::optional<SecretBytes> Model::readPassword() {
  QString text = QString::fromUtf8(password_.view().data(), static_cast<qsizetype>(password_.size()));
  const int length = Texto::graphemes(text);
  wipeText(text);
  if (length < 8) {
    message_ = Message{Tone::error, Texto::problem(u"password_too_short")};
    return std::nullopt;
  }
  if (!(password_ == repeatPassword_)) {
    repeatPassword_.clear();
    message_ = Message{Tone::error, kMismatch};
    return std::nullopt;
  }
  return password_.clone();
}

// ---- installing ----

bool Model::sameAgent() const { return setup::sameAgent(places_.ownAgent(), places_.unit); }

std::optional<Status> Model::readStatus() const { return setup::readStatus(places_.dataDir); }

void Model::install(bool updating) {
  if (!config_ || installRunning()) return;
  updating_ = updating;
  message_ = Message{Tone::neutral, kInstalling};
  go(updating ? Screen::working : Screen::installing);
  InstallJob job;
  job.exeDir = places_.exeDir;
  job.source = places_.prefix;
  job.dest = places_.installedPrefix();
  job.dataDir = places_.dataDir;
  job.unit = places_.unit;
  job.shared = places_.shared;
  job.userOpt = places_.userOpt;
  job.env = env_.env;
  job.config = *config_;
  job.systemctl = env_.systemctl;
  job.wall = [clock = env_.clock] { return clock->wall(); };
  job.fault = env_.fault;
  statusAtStart_ = stampOf(places_.dataDir / "status.json");
  if (task_.joinable()) task_.join();
  taskDone_ = false;
  task_ = std::thread([this, job = std::move(job)] {
    std::optional<std::string> failed = runInstall(job);
    QMetaObject::invokeMethod(
        this,
        [this, failed = std::move(failed)] {
          taskDone_ = true;
          installed(failed);
          emit installFinished();
        },
        Qt::QueuedConnection);
  });
  emit changed();
}

void Model::installed(std::optional<std::string> failed) {
  if (failed) {
    status_ = readStatus();
    message_ = Message{Tone::error, Texto::notInstalled};
    go(updating_ ? Screen::linked : Screen::welcome);
    emit changed();
    return;
  }
  // Only a status the agent wrote during this installation tells how it went.
  status_ = stampOf(places_.dataDir / "status.json") != statusAtStart_ ? readStatus() : std::nullopt;
  message_.reset();
  if (updating_) {
    updating_ = false;
    message_ = Message{Tone::neutral, QStringLiteral("varko quedó al día.")};
    go(Screen::linked);
  } else if (!status_ || !status_->enrollment) {
    afterInstall();
  } else {
    go(Screen::linked);
  }
  emit changed();
}

void Model::afterInstall() {
  if (status_ && both(status_->permissions)) {
    newCode();
    return;
  }
  ask("ask_permissions");
  message_.reset();
  go(Screen::permissions);
  emit changed();
}

void Model::restartAgent() {
  setup::restartAgent(env_.systemctl);
  message_ = Message{Tone::neutral, QStringLiteral("Comprobando los permisos…")};
  emit changed();
}

std::optional<QUrl> Model::consoleUrl() const { return setup::consoleUrl(config_); }

std::optional<QUrl> consoleUrl(const std::optional<Config>& config) {
  if (!config || !config->console) return std::nullopt;
  QString address = QString::fromStdString(*config->console);
  if (!address.startsWith(QLatin1String("https://"))) return std::nullopt;
  qsizetype begin = 0, end = address.size();
  while (begin < end && address[begin] == QLatin1Char('/')) ++begin;
  while (end > begin && address[end - 1] == QLatin1Char('/')) --end;
  QUrl url(address.mid(begin, end - begin) + QStringLiteral("/#/agregar"), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

bool Model::ask(const std::string& op, std::optional<std::string> org, std::optional<SecretBytes> password) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->wall().time_since_epoch()).count();
  const std::optional<std::uint64_t> id = nextRequestId(static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0)),
                                                        lastId_, status_ ? status_->request_id : std::nullopt);
  if (!id) return false;
  Request request{*id, op, std::move(org), std::move(password)};
  const bool written = writeRequest(places_.dataDir, request);
  request.password.reset();
  if (!written) return false;
  lastId_ = *id;
  pending_ = Pending{*id, monoNow()};
  return true;
}

}  // namespace varko::setup
