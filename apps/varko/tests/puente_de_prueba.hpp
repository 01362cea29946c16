// A session bridge with no sidecar behind it, whose agent files (the status
// file and the unit) live in a folder of the test's own: each command it is
// given comes back as a failed result, and a test feeds its notices by hand.
#pragma once

#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "varko/app/agent_watcher.hpp"
#include "varko/app/session_bridge.hpp"

namespace varko::app {

// Runs the event loop until `hasta` holds, for two seconds at most.
inline bool esperar(const std::function<bool()>& hasta) { return QTest::qWaitFor(hasta, 2000); }

class ConPuenteDePrueba : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = std::filesystem::temp_directory_path() /
            ("varko-puente-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(raiz_);
    std::filesystem::create_directories(raiz_ / "agente");
    PuenteDeSesion::Opciones o;
    o.vigia = std::make_unique<VigiaDelAgente>(VigiaDelAgente::Rutas{
        QString::fromStdString((raiz_ / "agente" / "status.json").string()),
        QString::fromStdString((raiz_ / "varko-agent.service").string()), QStringLiteral("/no/varko-setup")});
    puente_ = std::make_unique<PuenteDeSesion>(std::move(o));
  }
  // A test's own models go first, in its TearDown, before this.
  void TearDown() override {
    puente_.reset();
    std::filesystem::remove_all(raiz_);
  }

  std::filesystem::path raiz_;
  std::unique_ptr<PuenteDeSesion> puente_;
};

}  // namespace varko::app
