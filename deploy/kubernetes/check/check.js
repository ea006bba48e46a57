#!/usr/bin/env node
// Checks the manifests of deploy/kubernetes offline, in two ways:
// - each object against the Kubernetes API's schema of its kind, from the validators that the
//   kubernetes-models package generates from the API's OpenAPI document (required fields, types,
//   formats, enumerations), and strictly: a field that the schema does not name is refused, as
//   the API server's strict field validation refuses it;
// - the Deployment against the service it runs: every setting in its environment is one that
//   `talvero-api --help` lists, its probes ask the admin listener's port for /healthz and
//   /readyz, the grace period outlasts the shutdown's delay and drain, the container keeps the
//   image's unprivileged user and the hardening, and the password comes from a Secret's file.
//
//   node check.js --binary BUILD/talvero-api [--containerfile FILE] [DIR]
//
// DIR (default: the folder above this one) holds the manifests, *.yaml; FILE (default:
// deploy/container/Containerfile) gives the image's user, ports and settings. Prints one line
// per problem and exits 1 when there is any.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const YAML = require("yaml");

// The admin listener's paths: what a liveness and a readiness probe each ask for.
const livenessPath = "/healthz";
const readinessPath = "/readyz";

function parseArguments(argv) {
  const options = {
    dir: path.join(__dirname, ".."),
    containerfile: path.join(__dirname, "../../container/Containerfile"),
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--binary") options.binary = argv[++i];
    else if (argv[i] === "--containerfile") options.containerfile = argv[++i];
    else options.dir = argv[i];
  }
  if (!options.binary) {
    console.error("usage: node check.js --binary BUILD/talvero-api [--containerfile FILE] [DIR]");
    process.exit(2);
  }
  return options;
}

// The settings of --help: every name it mentions, and the defaults of its settings table.
function readSettings(binary) {
  const help = execFileSync(binary, ["--help"], { encoding: "utf8" });
  const defaults = new Map();
  let names = [];
  for (const line of help.split("\n")) {
    const row = line.match(/^ {2}(TALVERO_\w+(?: \/ TALVERO_\w+)*)$/);
    if (row) names = row[1].split(" / ");
    const fallback = line.match(/^ {6}default: (\S+)/);
    if (fallback) for (const name of names) defaults.set(name, fallback[1]);
  }
  const known = new Set(help.match(/\b[A-Za-z_]+\b/g));
  return { known, defaults };
}

// What the image sets: its user, its exposed ports and its environment.
function readImage(containerfile) {
  const image = { user: null, ports: [], env: new Map() };
  for (const line of fs.readFileSync(containerfile, "utf8").split("\n")) {
    const [instruction, ...rest] = line.trim().split(/\s+/);
    if (instruction === "USER") image.user = rest[0];
    if (instruction === "EXPOSE") image.ports.push(...rest.map((p) => Number(p.split("/")[0])));
    if (instruction === "ENV") {
      for (const pair of rest) {
        const eq = pair.indexOf("=");
        image.env.set(pair.slice(0, eq), pair.slice(eq + 1));
      }
    }
  }
  return image;
}

// The schema validator of `apiVersion` and `kind`: the one the package's model of the kind
// loads from its _schemas folder.
function schemaValidator(apiVersion, kind) {
  let modelFile;
  try {
    modelFile = require.resolve(`kubernetes-models/${apiVersion}/${kind}`);
  } catch (error) {
    return null;
  }
  require(modelFile);
  const schema = require.cache[modelFile].children.find((child) =>
    child.filename.includes(`${path.sep}_schemas${path.sep}`),
  );
  return schema ? schema.exports.validate : null;
}

// `value` seen through proxies that record in `read` the path of every field a validator looks
// at; a field it never looks at is one the schema does not know.
function tracked(value, read, at) {
  if (value === null || typeof value !== "object") return value;
  return new Proxy(value, {
    get(target, key) {
      if (typeof key !== "string") return target[key];
      read.add(`${at}/${key}`);
      return tracked(target[key], read, `${at}/${key}`);
    },
    has(target, key) {
      if (typeof key === "string") read.add(`${at}/${key}`);
      return key in target;
    },
  });
}

function unknownFields(value, read, at, found) {
  if (value === null || typeof value !== "object") return found;
  for (const key of Object.keys(value)) {
    if (!read.has(`${at}/${key}`)) found.push(`${at}/${key}`);
    else unknownFields(value[key], read, `${at}/${key}`, found);
  }
  return found;
}

function schemaError(error) {
  const at = error.instancePath || "/";
  switch (error.keyword) {
    case "required":
      return `${error.instancePath}/${error.params.missingProperty}: required field missing`;
    case "type":
      return `${at}: must be of type ${error.params.type}`;
    case "enum":
      return `${at}: must be one of ${error.params.allowedValues.join(", ")}`;
    default:
      return `${at}: ${error.keyword} ${JSON.stringify(error.params)}`;
  }
}

function checkSchema(object, report) {
  const validate = schemaValidator(object.apiVersion, object.kind);
  if (!validate) {
    report(`no schema for apiVersion ${object.apiVersion}, kind ${object.kind}`);
    return;
  }
  const read = new Set();
  if (!validate(tracked(object, read, ""))) {
    for (const error of validate.errors) report(schemaError(error));
  }
  for (const field of unknownFields(object, read, "", [])) report(`${field}: unknown field`);
}

// The container's environment as the service sees it: the image's, then the ConfigMaps of
// envFrom, then env (a later one wins). A value from a reference is given as null.
function containerEnv(container, image, configMaps, report) {
  const env = new Map(image.env);
  for (const source of container.envFrom || []) {
    if (!source.configMapRef) continue;
    const map = configMaps.get(source.configMapRef.name);
    if (!map) report(`envFrom: ConfigMap ${source.configMapRef.name} is not among the manifests`);
    for (const [name, value] of Object.entries((map && map.data) || {})) env.set(name, value);
  }
  for (const entry of container.env || []) {
    env.set(entry.name, entry.value !== undefined ? entry.value : null);
  }
  return env;
}

function setting(env, settings, name) {
  return env.has(name) ? env.get(name) : settings.defaults.get(name);
}

function portOf(address) {
  return address ? Number(address.slice(address.lastIndexOf(":") + 1)) : null;
}

// The container port that `port` (a number or a port's name) stands for.
function containerPort(container, port) {
  if (typeof port === "number") return port;
  const named = (container.ports || []).find((p) => p.name === port);
  return named ? named.containerPort : null;
}

function checkEnv(env, container, settings, report) {
  for (const name of env.keys()) {
    if (!settings.known.has(name)) report(`env ${name}: no setting of talvero-api --help`);
  }
  if (env.has("TALVERO_DB_PASSWORD")) {
    report(
      "env TALVERO_DB_PASSWORD: the password belongs in a Secret's file (TALVERO_DB_PASSWORD_FILE)",
    );
  }
  if (env.get("TALVERO_LOG_FORMAT") === "journal") {
    report(
      "env TALVERO_LOG_FORMAT: journal is the format for systemd's journal, not a container's log",
    );
  }
}

function checkPorts(env, container, image, settings, report) {
  const ports = (container.ports || []).map((p) => p.containerPort);
  const served = Number(setting(env, settings, "TALVERO_PORT"));
  const admin = portOf(setting(env, settings, "TALVERO_ADMIN_ADDR"));
  if (!ports.includes(served)) report(`ports: the service's port ${served} is not declared`);
  if (admin === null) report("env TALVERO_ADMIN_ADDR: no admin listener for the probes");
  else if (!ports.includes(admin)) report(`ports: the admin port ${admin} is not declared`);
  for (const port of ports) {
    if (port !== served && port !== admin) report(`ports: nothing listens on ${port}`);
    if (!image.ports.includes(port)) report(`ports: ${port} is not exposed by the image`);
  }
  return admin;
}

function checkProbes(container, admin, report) {
  const wanted = {
    livenessProbe: livenessPath,
    readinessProbe: readinessPath,
    startupProbe: readinessPath,
  };
  for (const [probe, wantedPath] of Object.entries(wanted)) {
    const get = container[probe] && container[probe].httpGet;
    if (!get) {
      report(`${probe}: missing, or not an HTTP GET of the admin listener`);
      continue;
    }
    const port = containerPort(container, get.port);
    if (port !== admin) report(`${probe}: port ${get.port} is not the admin port ${admin}`);
    if (get.path !== wantedPath) report(`${probe}: path ${get.path} is not ${wantedPath}`);
  }
}

function checkShutdown(pod, env, settings, report) {
  const delay = Number(setting(env, settings, "TALVERO_SHUTDOWN_DELAY") || 0);
  const timeout = Number(setting(env, settings, "TALVERO_SHUTDOWN_TIMEOUT"));
  // The API's default when the field is left out.
  const grace =
    pod.terminationGracePeriodSeconds !== undefined ? pod.terminationGracePeriodSeconds : 30;
  if (!(grace > delay + timeout)) {
    report(
      `terminationGracePeriodSeconds ${grace} is not above TALVERO_SHUTDOWN_DELAY ` +
        `+ TALVERO_SHUTDOWN_TIMEOUT (${delay} + ${timeout})`,
    );
  }
}

function checkSecurity(pod, container, image, report) {
  const podContext = pod.securityContext || {};
  const context = container.securityContext || {};
  const either = (field) => (context[field] !== undefined ? context[field] : podContext[field]);
  const uid = image.user ? Number(image.user.split(":")[0]) : null;
  if (either("runAsNonRoot") !== true) report("securityContext: runAsNonRoot is not true");
  if (either("runAsUser") !== uid)
    report(`securityContext: runAsUser is not the image's user ${uid}`);
  if (context.readOnlyRootFilesystem !== true)
    report("securityContext: readOnlyRootFilesystem is not true");
  if (context.allowPrivilegeEscalation !== false) {
    report("securityContext: allowPrivilegeEscalation is not false");
  }
  const drop = (context.capabilities && context.capabilities.drop) || [];
  if (!drop.includes("ALL")) report("securityContext: capabilities do not drop ALL");
  const seccomp = either("seccompProfile");
  if (!seccomp || seccomp.type !== "RuntimeDefault")
    report("securityContext: seccompProfile is not RuntimeDefault");
  if (pod.enableServiceLinks !== false) {
    report(
      "enableServiceLinks: the Services' variables (TALVERO_..._PORT) would reach the service",
    );
  }
  for (const kind of ["requests", "limits"]) {
    const resources = (container.resources && container.resources[kind]) || {};
    if (!resources.cpu || !resources.memory) report(`resources: ${kind} of cpu and memory missing`);
  }
}

// TALVERO_DB_PASSWORD_FILE names a file of a Secret mounted into the container.
function checkPasswordFile(pod, container, env, report) {
  const file = env.get("TALVERO_DB_PASSWORD_FILE");
  if (!file) {
    report("env TALVERO_DB_PASSWORD_FILE: not set");
    return;
  }
  const mount = (container.volumeMounts || []).find(
    (m) => path.posix.dirname(file) === m.mountPath,
  );
  const volume = mount && (pod.volumes || []).find((v) => v.name === mount.name);
  if (!volume || !volume.secret) {
    report(`env TALVERO_DB_PASSWORD_FILE: ${file} is in no mounted Secret`);
    return;
  }
  const name = path.posix.basename(file);
  const files = volume.secret.items ? volume.secret.items.map((item) => item.path) : null;
  if (files && !files.includes(name)) {
    report(`env TALVERO_DB_PASSWORD_FILE: the Secret ${volume.secret.secretName} gives no ${name}`);
  }
}

function matches(selector, labels) {
  return Object.entries(selector || {}).every(([key, value]) => labels[key] === value);
}

function checkDeployment(deployment, objects, image, settings, report) {
  const pod = deployment.spec.template.spec;
  const labels = deployment.spec.template.metadata.labels || {};
  if (!matches(deployment.spec.selector.matchLabels, labels))
    report("selector: does not match the pod's labels");
  const configMaps = new Map(
    objects.filter((o) => o.kind === "ConfigMap").map((o) => [o.metadata.name, o]),
  );
  for (const container of pod.containers) {
    const env = containerEnv(container, image, configMaps, report);
    checkEnv(env, container, settings, report);
    const admin = checkPorts(env, container, image, settings, report);
    checkProbes(container, admin, report);
    checkShutdown(pod, env, settings, report);
    checkSecurity(pod, container, image, report);
    checkPasswordFile(pod, container, env, report);
  }
  for (const other of objects) {
    if (other.kind === "Service" && matches(other.spec.selector, labels)) {
      for (const port of other.spec.ports) {
        if (!pod.containers.some((c) => containerPort(c, port.targetPort || port.port))) {
          report(
            `Service ${other.metadata.name}: targetPort ${port.targetPort} is no port of the pods`,
          );
        }
      }
    }
    if (other.kind === "PodDisruptionBudget" && !matches(other.spec.selector.matchLabels, labels)) {
      report(`PodDisruptionBudget ${other.metadata.name}: selector does not match the pods`);
    }
  }
}

function readObjects(dir, report) {
  const objects = [];
  for (const name of fs
    .readdirSync(dir)
    .filter((n) => n.endsWith(".yaml"))
    .sort()) {
    for (const document of YAML.parseAllDocuments(fs.readFileSync(path.join(dir, name), "utf8"), {
      version: "1.1",
    })) {
      if (document.errors.length > 0) {
        report(`${name}: ${document.errors[0].message}`);
        continue;
      }
      const object = document.toJS();
      if (object) objects.push({ file: name, object });
    }
  }
  return objects;
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const settings = readSettings(options.binary);
  const image = readImage(options.containerfile);
  let problems = 0;
  const reporter = (where) => (message) => {
    problems++;
    console.log(`${where}: ${message}`);
  };
  const entries = readObjects(options.dir, reporter("manifests"));
  for (const { file, object } of entries) {
    checkSchema(
      object,
      reporter(`${file}: ${object.kind} ${object.metadata && object.metadata.name}`),
    );
  }
  const objects = entries.map((entry) => entry.object);
  const deployments = entries.filter((entry) => entry.object.kind === "Deployment");
  if (deployments.length === 0) reporter("manifests")("no Deployment");
  // The service's own checks read fields that the schema check has found in place.
  if (problems === 0) {
    for (const { file, object } of deployments) {
      checkDeployment(
        object,
        objects,
        image,
        settings,
        reporter(`${file}: Deployment ${object.metadata.name}`),
      );
    }
  }
  console.log(`kubernetes: ${entries.length} objects checked, ${problems} problems`);
  process.exit(problems === 0 ? 0 : 1);
}

main();
