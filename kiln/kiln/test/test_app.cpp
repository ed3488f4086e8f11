#include "kiln/test/test_app.h"

namespace kiln::test {

TestApp::TestApp() : main_(std::make_shared<QueueMainThread>()), app_(App::create(main_)) {}

TestApp::~TestApp() {
  run_until_parked();
  app_.reset();
  main_->queue().run_pending();
}

void TestApp::run_until_parked() {
  main_->queue().run_until_idle();
  app_->flush_effects();
}

void TestApp::advance(Duration d) {
  main_->queue().advance(d);
  app_->flush_effects();
}

}  // namespace kiln::test
