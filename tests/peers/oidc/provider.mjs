// The OpenID provider of the end-to-end tests: npm oidc-provider over HTTPS on a test CA's
// certificate, with one confidential client (client_secret_basic), PKCE S256 required, rotating
// refresh tokens, sid in ID tokens, back-channel logout to the task, a short access-token lifetime,
// a key set with a Cache-Control max-age, and a login without a person: either the provider's own
// development pages (a browser fills them) or, with OIDC_PEER_SUBJECT set, every login completed
// at once as that subject.
//
// Settings, all from the environment: OIDC_PEER_PORT, OIDC_PEER_CERT and OIDC_PEER_KEY (PEM
// files), OIDC_PEER_CLIENT_ID, OIDC_PEER_CLIENT_SECRET, OIDC_PEER_REDIRECT_URI,
// OIDC_PEER_POST_LOGOUT_URI, OIDC_PEER_BACKCHANNEL_URI, OIDC_PEER_SIGNING_KEYS (PEM files of RSA
// private keys, separated by ':': the first signs, each rotation adds the next), OIDC_PEER_ACCESS_TTL
// (seconds, default 60), OIDC_PEER_JWKS_MAX_AGE (seconds, default 3600), OIDC_PEER_SUBJECT
// (optional).
//
// The signing keys come from the test, made by OpenSSL, and none is made here: Node's key
// generation can deadlock in a garbage collection that runs inside it (seen with RSA on two busy
// cores, the peer hung before it listened), and RSA keys take long to make there anyway.
//
// Test controls on the same port (loopback only, for the tests):
//   POST /test/rotate                   the next signing key becomes the first of the key set
//                                       (409 once every key is in it)
//   POST /test/subject?sub=S            later logins complete as S
//   POST /test/backchannel?sub=S&sid=I  the provider sends the client a back-channel logout (sid:
//                                       by default that of the last ID token issued)
//   POST /test/sign                     the request's JSON claims signed with the current key (for
//                                       tokens a test makes: expired, replayed, ...)
//   POST /test/token-delay?ms=N         the token endpoint answers N milliseconds late (requests
//                                       that must overlap)
//   GET  /test/counts                   {"discovery":n,"jwks":n,"authorization_code":n,"refresh_token":n}:
//                                       requests of the documents, and token grants that succeeded
//   GET  /test/sid                      {"sid":"..."}: the sid of the last ID token issued
// It prints "listening <issuer>" once it serves.
import { createPrivateKey, createSign, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import https from "node:https";

import Provider from "oidc-provider";

const env = process.env;
const port = Number(env.OIDC_PEER_PORT);
const issuer = `https://localhost:${port}`;
const clientId = env.OIDC_PEER_CLIENT_ID;
const accessTtl = Number(env.OIDC_PEER_ACCESS_TTL || 60);
const jwksMaxAge = Number(env.OIDC_PEER_JWKS_MAX_AGE || 3600);
let subject = env.OIDC_PEER_SUBJECT || "";
const counts = { discovery: 0, jwks: 0, authorization_code: 0, refresh_token: 0 };
const cookieKeys = [randomBytes(32).toString("hex")];
let lastSid = "";  // the sid of the last ID token issued
let tokenDelay = 0;  // milliseconds the token endpoint waits before it answers

// The signing keys not yet in the key set, as JWKs named key-1, key-2, ... in their order.
const spareKeys = (env.OIDC_PEER_SIGNING_KEYS || "")
  .split(":")
  .filter((path) => path)
  .map((path, i) => ({
    ...createPrivateKey(readFileSync(path)).export({ format: "jwk" }),
    kid: `key-${i + 1}`,
    use: "sig",
    alg: "RS256",
  }));
if (!spareKeys.length) {
  console.error("OIDC_PEER_SIGNING_KEYS names no key");
  process.exit(2);
}
let keys = [spareKeys.shift()];

function makeProvider() {
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: clientId,
        client_secret: env.OIDC_PEER_CLIENT_SECRET,
        token_endpoint_auth_method: "client_secret_basic",
        redirect_uris: [env.OIDC_PEER_REDIRECT_URI],
        post_logout_redirect_uris: [env.OIDC_PEER_POST_LOGOUT_URI],
        grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"],
        backchannel_logout_uri: env.OIDC_PEER_BACKCHANNEL_URI,
        backchannel_logout_session_required: true,
      },
    ],
    jwks: { keys },
    // The provider's own requests (back-channel logout) go to the task on loopback, which the
    // provider's guard against requests to local addresses refuses; the task under a sanitizer
    // may also take longer than the provider's default time limit.
    fetch: (url, options) => {
      delete options.dispatcher;
      return fetch(url, { ...options, signal: AbortSignal.timeout(15000) });
    },
    cookies: { keys: cookieKeys },
    scopes: ["openid", "offline_access", "vault"],
    claims: { openid: ["sub"] },
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
    pkce: { required: () => true },
    issueRefreshToken: async () => true,
    rotateRefreshToken: () => true,
    ttl: { AccessToken: accessTtl, IdToken: 3600, RefreshToken: 86400, Session: 86400, Grant: 86400, Interaction: 600 },
    features: {
      devInteractions: { enabled: !subject },
      backchannelLogout: { enabled: true },
      rpInitiatedLogout: { enabled: true },
      // The federated login asks for the resource server of its vault scope by its audience.
      resourceIndicators: {
        enabled: true,
        useGrantedResource: () => true,
        getResourceServerInfo: async (ctx, resource) => ({
          scope: "vault",
          audience: resource,
          accessTokenTTL: accessTtl,
          accessTokenFormat: "opaque",
        }),
      },
    },
  });
  provider.proxy = false;
  provider.use(async (ctx, next) => {
    if (ctx.path === "/.well-known/openid-configuration") ++counts.discovery;
    if (ctx.path === "/jwks") ++counts.jwks;
    if (ctx.path === "/token" && tokenDelay) await new Promise((resolve) => setTimeout(resolve, tokenDelay));
    await next();
    if (ctx.path === "/jwks") ctx.set("Cache-Control", `public, max-age=${jwksMaxAge}`);
    if (ctx.path === "/token" && ctx.body && ctx.body.id_token) {
      const claims = JSON.parse(Buffer.from(ctx.body.id_token.split(".")[1], "base64url").toString());
      if (claims.sid) lastSid = claims.sid;
    }
  });
  provider.on("grant.success", (ctx) => {
    const grant = ctx.oidc.params.grant_type;
    if (grant in counts) ++counts[grant];
  });
  provider.on("backchannel.error", (client, error) => console.log(`backchannel error: ${error.message}`));
  return provider;
}

let provider = makeProvider();
let handle = provider.callback();

// A login completed at once as `subject`, with consent to every scope asked for.
async function autoInteraction(req, res) {
  const details = await provider.interactionDetails(req, res);
  let result;
  if (details.prompt.name === "login") {
    result = { login: { accountId: subject } };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    const missing = details.prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(" "));
    for (const [resource, scopes] of Object.entries(missing.missingResourceScopes || {}))
      grant.addResourceScope(resource, scopes.join(" "));
    result = { consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
}

async function control(req, res, url) {
  const send = (status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  if (url.pathname === "/test/counts") return send(200, counts);
  if (url.pathname === "/test/sid") return send(200, { sid: lastSid });
  if (req.method !== "POST") return send(405, {});
  if (url.pathname === "/test/rotate") {
    if (!spareKeys.length) return send(409, { error: "every signing key of OIDC_PEER_SIGNING_KEYS is in use" });
    keys = [spareKeys.shift(), ...keys];
    provider = makeProvider();
    handle = provider.callback();
    return send(200, { kid: keys[0].kid });
  }
  if (url.pathname === "/test/sign") {
    let text = "";
    for await (const chunk of req) text += chunk;
    const key = keys[0];
    const part = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
    const input = `${part({ alg: "RS256", kid: key.kid, typ: "logout+jwt" })}.${part(JSON.parse(text))}`;
    const signature = createSign("RSA-SHA256").update(input).sign(createPrivateKey({ key, format: "jwk" }));
    res.writeHead(200, { "content-type": "text/plain" });
    return res.end(`${input}.${signature.toString("base64url")}`);
  }
  if (url.pathname === "/test/token-delay") {
    tokenDelay = Number(url.searchParams.get("ms") || 0);
    return send(200, { tokenDelay });
  }
  if (url.pathname === "/test/subject") {
    subject = url.searchParams.get("sub") || "";
    return send(200, { subject });
  }
  if (url.pathname === "/test/backchannel") {
    const client = await provider.Client.find(clientId);
    try {
      await client.backchannelLogout(url.searchParams.get("sub"), url.searchParams.get("sid") || lastSid);
      return send(200, {});
    } catch (error) {
      return send(502, { error: error.message, cause: String(error.cause && error.cause.message) });
    }
  }
  return send(404, {});
}

const server = https.createServer(
  { cert: readFileSync(env.OIDC_PEER_CERT), key: readFileSync(env.OIDC_PEER_KEY) },
  (req, res) => {
    const url = new URL(req.url, issuer);
    const done = (error) => {
      console.log(`error: ${error.message}`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    };
    if (url.pathname.startsWith("/test/")) return control(req, res, url).catch(done);
    if (subject && url.pathname.startsWith("/interaction/")) return autoInteraction(req, res).catch(done);
    return handle(req, res);
  },
);
server.listen(port, "127.0.0.1", () => console.log(`listening ${issuer}`));
process.on("SIGTERM", () => server.close(() => process.exit(0)));
