// What the media library's objects share: field trials (a lookup from a trial's name to its
// value text, empty when not set), and the SSL layer's set-up and clean-up.
//
// Threads: any; an environment is immutable once created.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace webrtc {

class FieldTrialsView {
 public:
  virtual ~FieldTrialsView() = default;
  virtual std::string Lookup(std::string_view key) const = 0;
  bool IsEnabled(std::string_view key) const { return Lookup(key).starts_with("Enabled"); }
};

class Environment {
 public:
  const FieldTrialsView& field_trials() const { return *field_trials_; }

 private:
  friend class EnvironmentFactory;
  explicit Environment(std::shared_ptr<const FieldTrialsView> trials)
      : field_trials_(std::move(trials)) {}
  std::shared_ptr<const FieldTrialsView> field_trials_;
};

class EnvironmentFactory {
 public:
  EnvironmentFactory() = default;
  explicit EnvironmentFactory(std::unique_ptr<FieldTrialsView> trials)
      : trials_(std::move(trials)) {}
  // Without field trials every name answers empty text.
  Environment Create() const;

 private:
  std::shared_ptr<const FieldTrialsView> trials_;
};

// Sets up (cleans up) OpenSSL for the library; false on failure.
bool InitializeSSL();
bool CleanupSSL();

namespace control {
// How often the SSL layer was set up and cleaned up in this process.
int ssl_initializations();
int ssl_cleanups();
// The next InitializeSSL (CleanupSSL) fails.
void fail_next_ssl_call();
}  // namespace control

}  // namespace webrtc
