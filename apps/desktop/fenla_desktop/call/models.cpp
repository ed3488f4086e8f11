#include "fenla_desktop/call/models.h"

#include <filesystem>

#include "fenla_desktop/store.h"

namespace fenla_desktop::models {

namespace {
struct GlobalModels {
  kiln::Entity<Models> models;
};

bool file_in_models(std::string_view file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(store::models_dir() / std::string(file), ec);
}
}  // namespace

kiln::Entity<Models> Models::global(kiln::App& app) {
  if (auto* g = app.try_global<GlobalModels>()) return g->models;
  auto entity = app.new_entity(Models{});
  app.set_global(GlobalModels{entity});
  return entity;
}

State Models::state(const fenla_stt::catalog::Model& model) const {
  if (auto it = states_.find(model.id); it != states_.end()) return it->second;
  if (file_in_models(model.file) && file_in_models(fenla_stt::catalog::kVadFile)) return Installed{};
  return NotInstalled{};
}

bool Models::is_installed(const fenla_stt::catalog::Model& model) const {
  return std::holds_alternative<Installed>(state(model));
}

void Models::download(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx) {
  auto s = state(model);
  if (std::holds_alternative<Installed>(s) || std::holds_alternative<Downloading>(s)) return;
  // The download itself belongs to the model manager; here the model is marked as on its way.
  states_[std::string(model.id)] = Downloading{};
  cx.notify();
}

void Models::cancel_download(std::string_view id, kiln::Context<Models>& cx) {
  auto it = states_.find(id);
  if (it == states_.end() || !std::holds_alternative<Downloading>(it->second)) return;
  states_.erase(it);
  cx.notify();
}

void Models::set_state(std::string_view id, State state, kiln::Context<Models>& cx) {
  states_[std::string(id)] = std::move(state);
  cx.notify();
}

}  // namespace fenla_desktop::models
