// fenla-sim-lm-dict LM DICT OUT: writes to OUT the pronunciations of DICT whose words the
// language model LM knows. The recogniser never hypothesises a word outside its language model,
// and the English dictionary's other 55 000 words cost every loaded recogniser 13 MiB. OUT is
// written whole or not at all. Exit status 1 when a file cannot be read or written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "fenla-sim-lm-dict: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: fenla-sim-lm-dict LM DICT OUT");
  err_set_logfp(nullptr);
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* lm = ngram_model_read(nullptr, argv[1], NGRAM_AUTO, lmath);
  if (!lm) {
    logmath_free(lmath);
    return fail(std::string("cannot read the language model ") + argv[1]);
  }
  std::unordered_set<std::string> words;
  const int32 unigrams = ngram_model_get_counts(lm)[0];
  for (int32 i = 0; i < unigrams; ++i) words.insert(ngram_word(lm, i));
  ngram_model_free(lm);
  logmath_free(lmath);

  std::ifstream in(argv[2]);
  if (!in) return fail(std::string("cannot read the dictionary ") + argv[2]);
  const std::filesystem::path out = argv[3];
  const std::filesystem::path part = out.string() + ".part";
  std::ofstream o(part, std::ios::trunc);
  std::string line;
  std::size_t kept = 0;
  while (std::getline(in, line)) {
    // "word" or "word(2)" for its other pronunciations, then the phones.
    std::string word = line.substr(0, line.find(' '));
    if (auto paren = word.find('('); paren != std::string::npos) word.resize(paren);
    if (!words.contains(word)) continue;
    o << line << '\n';
    ++kept;
  }
  o.close();
  std::error_code ec;
  if (!o || kept == 0 || (std::filesystem::rename(part, out, ec), ec)) {
    std::filesystem::remove(part, ec);
    return fail("cannot write " + out.string());
  }
  return 0;
}
