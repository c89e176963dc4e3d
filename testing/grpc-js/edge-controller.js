// usage: node edge-controller.js HOST CERT_FILE KEY_FILE [--credential NAME=VALUE]...
//                                [--refuse MESSAGE]
//
// An edge controller on gRPC's JavaScript implementation, a gRPC stack that shares no
// code with the C++ one testing/edge_controller.cpp is built on: the credentials call
// is tried against both. It serves korvun.EdgeCommander/GetCredentials, with the
// schema read from edge/korvun.proto at start, over TLS on port 443 of the address HOST
// resolves to, with the certificate chain and key in the PEM files given. Once it
// accepts calls it prints "serving HOST:443" on standard output; it runs until
// stopped, and writes every refusal on standard error.
//
// A call must carry "authorization: Bearer <access token>", where the token is a JSON
// Web Token for the audience HOST that has not expired (its signature is for the
// identity provider that issued it to check, not this server), and a
// credentials_request document {"credentials":[<names>],…}; otherwise it is refused
// with UNAUTHENTICATED or INVALID_ARGUMENT. A call that passes is answered with the
// credentials it names from those given with --credential, NOT_FOUND naming the first
// one missing; with --refuse, with PERMISSION_DENIED and MESSAGE instead.

'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const kPort = 443;
const kUsage =
  'usage: node edge-controller.js HOST CERT_FILE KEY_FILE [--credential NAME=VALUE]... ' +
  '[--refuse MESSAGE]';

function usageError(message) {
  process.stderr.write(`edge-controller.js: ${message}\n${kUsage}\n`);
  process.exit(2);
}

function parseSettings(args) {
  if (args.length < 3) usageError('HOST, CERT_FILE and KEY_FILE are required');
  const [host, certFile, keyFile, ...options] = args;
  const settings = {host, certFile, keyFile, credentials: new Map(), refusal: null};
  for (let i = 0; i < options.length; i += 2) {
    const [option, value] = [options[i], options[i + 1]];
    if (value === undefined) usageError(`unknown option or missing value: ${option}`);
    if (option === '--credential') {
      const equals = value.indexOf('=');
      if (equals <= 0) usageError(`a credential is NAME=VALUE, not "${value}"`);
      settings.credentials.set(value.slice(0, equals), value.slice(equals + 1));
    } else if (option === '--refuse') {
      settings.refusal = value;
    } else {
      usageError(`unknown option: ${option}`);
    }
  }
  return settings;
}

// The claims of a JSON Web Token, or null when `token` is not one.
function tokenClaims(token) {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return claims !== null && typeof claims === 'object' ? claims : null;
  } catch {
    return null;
  }
}

// Why the call's authorization does not hold an access token for `audience`, or null
// when it does.
function authorizationRefusal(metadata, audience) {
  const values = metadata.get('authorization');
  if (values.length !== 1) return `${values.length} authorization headers, not 1`;
  const match = /^Bearer (.+)$/.exec(values[0]);
  if (!match) return 'no bearer access token';
  const claims = tokenClaims(match[1]);
  if (!claims) return 'the access token is not a JSON Web Token';
  if (claims.aud !== audience) return `the access token is for ${JSON.stringify(claims.aud)}`;
  if (!(claims.exp > Date.now() / 1000)) return 'the access token has expired';
  return null;
}

// The credential names a credentials_request document lists, or null when it lists none.
function requestedNames(document) {
  try {
    const names = JSON.parse(document).credentials;
    return Array.isArray(names) && names.every((name) => typeof name === 'string') ? names : null;
  } catch {
    return null;
  }
}

function getCredentials(settings, call, callback) {
  const refuse = (code, details) => {
    process.stderr.write(`refused with ${grpc.status[code]}: ${details}\n`);
    callback({code, details});
  };
  const unauthorized = authorizationRefusal(call.metadata, settings.host);
  if (unauthorized) return refuse(grpc.status.UNAUTHENTICATED, unauthorized);
  const names = requestedNames(call.request.credentials_request);
  if (!names) {
    return refuse(grpc.status.INVALID_ARGUMENT, 'credentials_request holds no list of names');
  }
  if (settings.refusal !== null) return refuse(grpc.status.PERMISSION_DENIED, settings.refusal);
  const credentials = [];
  for (const name of names) {
    if (!settings.credentials.has(name)) {
      return refuse(grpc.status.NOT_FOUND, `no credential named ${JSON.stringify(name)}`);
    }
    credentials.push({name, value: settings.credentials.get(name)});
  }
  callback(null, {credentials: JSON.stringify({version: '1.0.0', credentials})});
}

function main() {
  const settings = parseSettings(process.argv.slice(2));
  const schema = protoLoader.loadSync(path.join(__dirname, '..', '..', 'edge', 'korvun.proto'), {
    keepCase: true,
  });
  const korvun = grpc.loadPackageDefinition(schema).korvun;
  const server = new grpc.Server();
  server.addService(korvun.EdgeCommander.service, {
    GetCredentials: (call, callback) => getCredentials(settings, call, callback),
  });
  const keyPair = {
    cert_chain: fs.readFileSync(settings.certFile),
    private_key: fs.readFileSync(settings.keyFile),
  };
  // No client certificates: callers prove themselves with the access token.
  const tls = grpc.ServerCredentials.createSsl(null, [keyPair], false);
  const address = `${settings.host}:${kPort}`;
  server.bindAsync(address, tls, (error) => {
    if (error) {
      process.stderr.write(`edge-controller.js: cannot listen on ${address}: ${error.message}\n`);
      process.exit(1);
    }
    process.stdout.write(`serving ${address}\n`);
  });
}

main();
