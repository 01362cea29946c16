#include "varko/setup/preview.hpp"

#include "varko/setup/model.hpp"
#include "varko/setup/texto.hpp"

namespace varko::setup {

void preview(Model& m, int index) {
  using namespace std::chrono_literals;
  switch (index) {
    case 0:
      m.go(Screen::welcome);
      m.message_.reset();
      break;
    case 1: m.go(Screen::permissions); break;
    case 2:
      m.go(Screen::code);
      m.codeState_ = CodeState::shown;
      m.code_ = QString::fromLatin1(kSampleCode);
      m.codeUntil_ = m.monoNow() + 583s;
      m.message_ = Message{Tone::warn, Texto::knownOnly};
      break;
    case 3:
      m.codeState_ = CodeState::expired;
      m.message_.reset();
      break;
    case 4:
      m.go(Screen::who);
      m.claim_ = Claim{QString::fromLatin1(kSampleOrg), kSampleOrgName, kSampleBy};
      m.message_ = Message{Tone::warn, Texto::unknownOrg};
      break;
    case 5:
      m.go(Screen::password);
      m.message_.reset();
      break;
    case 6:
      m.go(Screen::done);
      m.countdown_ = 30;
      m.done_ = DoneInfo{kSampleOrgName, kSampleId, true};
      break;
    case 7:
      m.go(Screen::linked);
      m.countdown_ = 0;
      break;
    default: return;
  }
  m.now_ = m.monoNow();
  emit m.changed();
}

void previewScreen(Model& m, Screen s, bool updating, const Status* status) {
  if (status) m.status_ = *status;
  m.claim_ = Claim{QString::fromLatin1(kSampleOrg), kSampleOrgName, kSampleBy};
  m.code_ = QString::fromLatin1(kSampleCode);
  m.codeState_ = CodeState::shown;
  m.codeUntil_ = m.monoNow() + std::chrono::seconds(300);
  m.updating_ = updating;
  m.go(s);
  m.now_ = m.monoNow();
  emit m.changed();
}

}  // namespace varko::setup
