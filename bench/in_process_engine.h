// SPDX-License-Identifier: MIT
// An engine library loaded into the benchmark's own process, with one
// instance speaking English: what the engine costs without the service.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace tts::bench {

struct InProcessEngine {
  int (*write)(int, char*, char*, int) = nullptr;
  int id = 0;

  bool Load(const std::filesystem::path& library) {
    void* h = ::dlopen(library.c_str(), RTLD_NOW);
    if (h == nullptr) return false;
    auto init = reinterpret_cast<int (*)()>(::dlsym(h, "BabTTS_Init"));
    auto create = reinterpret_cast<int (*)()>(::dlsym(h, "BabTTS_Create"));
    auto open = reinterpret_cast<int (*)(int, char*, long)>(::dlsym(h, "BabTTS_Open"));
    write = reinterpret_cast<int (*)(int, char*, char*, int)>(::dlsym(h, "BabTTS_Write"));
    if (!init || !create || !open || !write || init() == 0) return false;
    id = create();
    char voice[] = "en";
    return open(id, voice, 4) == 0;
  }

  // Speaks text into a WAV file at path, with the service's flags.
  bool Speak(std::string text, std::string path) { return write(id, text.data(), path.data(), 65600) != 0; }
};

}  // namespace tts::bench
