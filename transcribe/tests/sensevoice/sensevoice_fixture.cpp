/*
 * Builds tiny sensevoice model files for the tests by turning a ModelRecipe into command-line
 * arguments for the family's tool, and wraps the shared testkit helpers for variant file paths,
 * loading a model with its session, and seeded noise.
 */
#include "sensevoice_fixture.h"

#include "random_weights.h"
#include "tiny_model.h"

namespace sensevoice_test {

// Arguments follow a fixed order: dims and seed first, then the optional F16 flag and planted
// token, then one "--set" pair per key change and one "--tensor" pair per tensor change. A
// negative plant_token adds no flag. The variants are handed over separately, so each variant file
// gets only its own changes.
std::string make_model(const std::string& stem, const ModelRecipe& recipe) {
    std::vector<std::string> args = {"--dims", recipe.dims, "--seed", std::to_string(recipe.seed)};
    if (recipe.f16) args.push_back("--f16");
    if (recipe.plant_token >= 0) args.insert(args.end(), {"--plant-token", std::to_string(recipe.plant_token)});
    for (const auto& s : recipe.sets) args.insert(args.end(), {"--set", s});
    for (const auto& t : recipe.tensors) args.insert(args.end(), {"--tensor", t});
    return transcribe::testkit::write_tiny_model(SENSEVOICE_TOOL, SENSEVOICE_WORK_DIR, stem, args, recipe.variants);
}

std::string variant_path(const std::string& model, size_t index) {
    return transcribe::testkit::tiny_variant_path(model, index);
}

transcribe_status load(const std::string& path, Loaded& out, int n_threads) {
    return out.load(path, n_threads);
}

// Samples are uniform in [-amplitude, amplitude], and the same n and seed always give the same
// clip, so a test can rebuild the audio it compared against.
std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace sensevoice_test
