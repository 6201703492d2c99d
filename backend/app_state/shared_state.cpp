#include "backend/app_state/shared_state.h"

namespace ostrel_backend::shared_state {

using app_state::Scope;
using app_state::ValueKind;

app_state::Schema schema() {
  app_state::Schema s;
  s.settings = {
      {app_state::cb::Value(app_state::cb::Map{}), "pullRoots", {Scope::User, Scope::Host}, ValueKind::Map},
      {app_state::cb::Value(app_state::cb::Map{}), "lending", {Scope::Host}, ValueKind::Map},
  };
  s.status = {{"backups", ValueKind::Map}};
  return s;
}

}  // namespace ostrel_backend::shared_state
