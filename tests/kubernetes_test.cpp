// The manifests of deploy/kubernetes through their check (deploy/kubernetes/check/check.js),
// with its pinned packages installed by `npm ci` into a scratch directory once for the suite:
// the manifests as they stand pass, and each fault of a table, made in a copy of them, is
// reported by the check with the line that names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::Outcome;
using tests::support::ReadFile;
using tests::support::RunCommand;
using tests::support::ScratchDir;

const fs::path source = TALVERO_SOURCE_DIR;
const fs::path manifests = source / "deploy/kubernetes";
const fs::path checkDir = manifests / "check";
const fs::path containerfile = source / "deploy/container/Containerfile";

// The installed packages and the install's result are static, so the tests of a suite share one
// `npm ci`. A test calls check() only between SetUpTestSuite and TearDownTestSuite, while
// packages_ is set.
class KubernetesCheck : public testing::Test {
 protected:
  // Asserts nothing itself: the result is kept in install_, and SetUp fails each test on it with
  // npm's output.
  static void SetUpTestSuite() {
    packages_ = std::make_unique<ScratchDir>();
    // `npm ci` needs both files and puts node_modules beside them, so copying them first keeps the
    // source tree unchanged.
    for (const char* file : {"package.json", "package-lock.json"}) {
      fs::copy_file(checkDir / file, packages_->Path() / file);
    }
    install_ = RunCommand("/usr/bin/env",
                          {"npm", "ci", "--prefix", packages_->Path().string(), "--no-audit",
                           "--no-fund", "--ignore-scripts"},
                          {}, 180s);
  }
  static void TearDownTestSuite() { packages_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test's body, so a broken install is not
    // mistaken for a fault in the manifests.
    ASSERT_EQ(install_.failure, "");
    ASSERT_EQ(install_.exitCode, 0) << "npm ci: " << install_.out << install_.err;
  }

  // The check over the manifests in `dir`, with the image of `image`.
  static Outcome check(const fs::path& dir, const fs::path& image = containerfile) {
    // check.js runs from the source tree while its packages lie in the scratch directory, so
    // NODE_PATH tells Node where to look for them.
    return RunCommand("/usr/bin/env",
                      {"node", (checkDir / "check.js").string(), "--binary", TALVERO_API_BINARY,
                       "--containerfile", image.string(), dir.string()},
                      {"NODE_PATH=" + (packages_->Path() / "node_modules").string()});
  }

  static std::unique_ptr<ScratchDir> packages_;
  static Outcome install_;
};

std::unique_ptr<ScratchDir> KubernetesCheck::packages_;
Outcome KubernetesCheck::install_;

TEST_F(KubernetesCheck, TheManifestsPass) {
  Outcome outcome = check(manifests);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  // The object count is part of the expected text, so a manifest object that goes unread fails
  // here even with exit code 0. Adding or removing an object means changing the 4.
  EXPECT_NE(outcome.out.find("kubernetes: 4 objects checked, 0 problems"), std::string::npos)
      << outcome.out;
}

// A fault made in one file of a copy of the manifests (or of the Containerfile): `from`
// replaced with `to`, and the line the check must print about it.
struct Fault {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string file;
  // Must match byte for byte, indentation included, and only its first occurrence is replaced. The
  // readiness row therefore runs on to `periodSeconds: 5`, as the startup probe has the same path
  // and port but a period of 2.
  std::string from;
  // Empty to delete the text, as StartupProbeMissing does.
  std::string to;
  // Searched for as a substring of standard output, so it may leave out the start of the line.
  std::string reported;
};

// Found by googletest through the namespace of Fault, so a failure names the row.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// Stands above the table because namespace-scope variables of one file are initialized in order of
// definition.
const std::string containerAt = "/spec/template/spec/containers/0";

// Each row makes one fault. The grace row sits on the boundary: 5 + 30 = 35, and a grace period of
// 35 is reported because it must be above the sum, not equal to it.
const std::vector<Fault> faults = {
    {"MisspeltField", "deployment.yaml", "readOnlyRootFilesystem: true",
     "readOnlyRootFileSystem: true",
     containerAt + "/securityContext/readOnlyRootFileSystem: unknown field"},
    {"MisspeltFieldOfAnotherKind", "pdb.yaml", "maxUnavailable: 1", "maxUnavailible: 1",
     "PodDisruptionBudget talvero-api: /spec/maxUnavailible: unknown field"},
    {"RequiredFieldMissing", "deployment.yaml", "containerPort: 8081", "port: 8081",
     containerAt + "/ports/0/containerPort: required field missing"},
    {"WrongType", "deployment.yaml", "replicas: 3", "replicas: three",
     "/spec/replicas: must be of type integer"},
    {"NoSuchKind", "service.yaml", "kind: Service", "kind: Servise",
     "no schema for apiVersion v1, kind Servise"},
    {"LivenessOnTheServicePort", "deployment.yaml", "path: /healthz\n              port: admin",
     "path: /healthz\n              port: http",
     "livenessProbe: port http is not the admin port 9081"},
    {"ReadinessOnAPathTheAdminListenerLacks", "deployment.yaml",
     "path: /readyz\n              port: admin\n            periodSeconds: 5",
     "path: /ready\n              port: admin\n            periodSeconds: 5",
     "readinessProbe: path /ready is not /readyz"},
    {"StartupProbeMissing", "deployment.yaml",
     "          startupProbe:\n            httpGet:\n              path: /readyz\n              "
     "port: admin\n"
     "            periodSeconds: 2\n            failureThreshold: 30\n            timeoutSeconds: "
     "2\n",
     "", "startupProbe: missing"},
    {"UnknownSetting", "deployment.yaml", "name: TALVERO_SHUTDOWN_TIMEOUT",
     "name: TALVERO_SHUTDOWN_TIMEOUTS",
     "env TALVERO_SHUTDOWN_TIMEOUTS: no setting of talvero-api --help"},
    {"UnknownSettingInTheConfigMap", "configmap.yaml", "TALVERO_DB_PORT", "TALVERO_DATABASE_PORT",
     "env TALVERO_DATABASE_PORT: no setting of talvero-api --help"},
    {"GraceShorterThanTheShutdown", "deployment.yaml", "terminationGracePeriodSeconds: 45",
     "terminationGracePeriodSeconds: 35",
     "terminationGracePeriodSeconds 35 is not above TALVERO_SHUTDOWN_DELAY + "
     "TALVERO_SHUTDOWN_TIMEOUT (5 + 30)"},
    {"PasswordInTheConfigMap", "configmap.yaml", "\ndata:\n", "\ndata:\n  TALVERO_DB_PASSWORD: x\n",
     "env TALVERO_DB_PASSWORD: the password belongs in a Secret's file"},
    {"PasswordFileInNoSecret", "deployment.yaml", "value: /run/secrets/talvero-api/db-password",
     "value: /etc/db-password",
     "env TALVERO_DB_PASSWORD_FILE: /etc/db-password is in no mounted Secret"},
    {"RootUser", "deployment.yaml", "            runAsUser: 65532", "            runAsUser: 0",
     "securityContext: runAsUser is not the image's user 65532"},
    {"ServiceToAPortThePodsLack", "service.yaml", "targetPort: admin", "targetPort: metrics",
     "Service talvero-api: targetPort metrics is no port of the pods"},
    {"AdminAddressOfTheImageMoved", "Containerfile", "TALVERO_ADMIN_ADDR=:9081",
     "TALVERO_ADMIN_ADDR=:9090", "ports: the admin port 9090 is not declared"},
};

// A suite of its own to googletest, so the inherited SetUpTestSuite runs again for it, with a
// fresh scratch directory and another `npm ci`.
class KubernetesFault : public KubernetesCheck, public testing::WithParamInterface<Fault> {};

TEST_P(KubernetesFault, IsReported) {
  const Fault& fault = GetParam();
  ScratchDir copy;
  // The iterator does not descend, so the check directory and its files stay out of the copy.
  for (const auto& entry : fs::directory_iterator(manifests)) {
    if (entry.path().extension() == ".yaml")
      fs::copy_file(entry.path(), copy.Path() / entry.path().filename());
  }
  fs::copy_file(containerfile, copy.Path() / "Containerfile");
  std::string text = ReadFile(copy.Path() / fault.file);
  std::size_t at = text.find(fault.from);
  // Stops a row whose text has gone from the manifest; without it, replace would throw on npos.
  ASSERT_NE(at, std::string::npos) << fault.from;
  text.replace(at, fault.from.size(), fault.to);
  // The temporary stream closes at the end of this statement, so the whole text is written before
  // the check reads it.
  std::ofstream(copy.Path() / fault.file) << text;

  Outcome outcome = check(copy.Path(), copy.Path() / "Containerfile");
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.out << outcome.err;
  // Needed beside the exit code, since Node also exits with 1 on an uncaught exception.
  EXPECT_NE(outcome.out.find(fault.reported), std::string::npos) << outcome.out << outcome.err;
}

// Gives names such as Table/KubernetesFault.IsReported/RootUser, so one row can be run by filter.
INSTANTIATE_TEST_SUITE_P(Table, KubernetesFault, testing::ValuesIn(faults),
                         [](const auto& info) { return info.param.name; });

}  // namespace
