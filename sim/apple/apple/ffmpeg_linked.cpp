// FFmpeg linked directly (machines without the lazy stubs of ffmpeg_lazy.cpp): loaded at start.
namespace apple::control {

bool ffmpeg_loaded() { return true; }

}  // namespace apple::control
