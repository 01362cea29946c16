#include "varko/agent/permissions.hpp"

#include <boost/asio/post.hpp>

#include "varko/input/system.hpp"

namespace varko::agent {

namespace asio = boost::asio;

Permissions probe_permissions() {
  return Permissions{input::system::screen_access(),
                     input::system::control_access() == input::ControlAccess::Granted};
}

Permissions PermissionProbe::take(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  if (!in_flight_) {
    in_flight_ = true;
    asio::post(blocking_, [self = shared_from_this(), changed = std::move(changed)] {
      const Permissions p = probe_permissions();
      bool differs = false;
      {
        std::lock_guard lock(self->mu_);
        differs = !(p == self->last_);
        self->last_ = p;
        self->in_flight_ = false;
      }
      if (differs && changed) changed();
    });
  }
  return last_;
}

}  // namespace varko::agent
