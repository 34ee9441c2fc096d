// The committed test exports under internal/verifier/testdata: how each is
// made from the independent writer, so that a test can check the files are
// current and rewrite them when TEVU_REGENERATE_TESTDATA is set.
#ifndef TEVU_INTERNAL_VERIFIER_TESTING_FIXTURES_H_
#define TEVU_INTERNAL_VERIFIER_TESTING_FIXTURES_H_

#include <string>
#include <vector>

namespace tevu::verifier::testing {

struct Fixture {
  std::string name;     // file name under testdata/
  std::string content;  // the bytes of the file
};

// Every committed file: valid exports, one export per defect class, the log
// public key file and the witness trust file.
std::vector<Fixture> Fixtures();

// The content of one fixture by name; empty when there is none.
std::string FixtureContent(const std::string& name);

}  // namespace tevu::verifier::testing

#endif  // TEVU_INTERNAL_VERIFIER_TESTING_FIXTURES_H_
