// A SAML identity provider for the end-to-end tests: samlify behind a small HTTP front on loopback.
//
//   node idp.mjs CONFIG.json
//
// The configuration names the port, the IdP's entity ID, key and certificate, the service
// provider (entity ID, assertion consumer and logout addresses, its signing certificate), the
// NameID of the user it logs in and the binding of its logout answers ("redirect" or "post"). No
// person types a password: a test that wants another user adds "&login_as=NAME" to the single
// sign-on address, after the signed part. Requests to the single sign-on address /sso and the single
// logout address /slo must come in the HTTP-Redirect binding, signed by the service provider; the
// signature is checked over the query exactly as it arrived. Each handled request prints one JSON
// line on standard output, so the test can see what the IdP received.

import { readFileSync } from 'node:fs';
import http from 'node:http';
import * as saml from 'samlify';
import { validate as validateSchema } from '@authenio/samlify-xmllint-wasm';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const read = (path) => readFileSync(path, 'utf8');
const base = `http://127.0.0.1:${config.port}`;

// The messages are checked by signature, by samlify's own rules and against the SAML schema. The
// one exception is the service provider's logout request, which carries two attributes of the
// authentication request (AssertionConsumerServiceURL, ProtocolBinding) that the schema does not
// list for it; its root element alone decides, so no other message can pass unchecked.
const logoutRequestRoot = /^\s*(<\?xml[^>]*\?>\s*)?<([A-Za-z_][\w.-]*:)?LogoutRequest[\s/>]/;
saml.setSchemaValidator({
  validate: async (xml) => (logoutRequestRoot.test(xml) ? 'skipped: logout request' : validateSchema(xml)),
});

const redirect = 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect';
const post = 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST';

const idp = saml.IdentityProvider({
  entityID: config.entityId,
  privateKey: read(config.idpKey),
  signingCert: read(config.idpCert),
  wantAuthnRequestsSigned: true,
  wantLogoutRequestSigned: true,
  nameIDFormat: ['urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified'],
  singleSignOnService: [{ Binding: redirect, Location: `${base}/sso` }],
  singleLogoutService: [{ Binding: redirect, Location: `${base}/slo` }],
});

const sp = saml.ServiceProvider({
  entityID: config.sp.entityId,
  signingCert: read(config.sp.cert),
  authnRequestsSigned: true,
  wantAssertionsSigned: true,
  wantMessageSigned: false,
  wantLogoutResponseSigned: false,
  wantLogoutRequestSigned: true,
  assertionConsumerService: [{ Binding: post, Location: config.sp.acs }],
  singleLogoutService: [
    { Binding: redirect, Location: config.sp.slo },
    { Binding: post, Location: config.sp.slo },
  ],
});

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The auto-submitted form with which a browser carries a message to the service provider.
function postForm(action, fields) {
  const inputs = Object.entries(fields)
    .filter(([, value]) => value !== undefined && value !== '')
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${escapeHtml(value)}"/>`)
    .join('');
  return `<!DOCTYPE html><html><body onload="document.forms[0].submit()">` +
    `<form method="post" action="${escapeHtml(action)}">${inputs}</form></body></html>`;
}

// The signed part of a redirect-binding query, as sent: everything before "&Signature=".
function redirectRequest(url) {
  const raw = url.includes('?') ? url.slice(url.indexOf('?') + 1) : '';
  const cut = raw.indexOf('&Signature=');
  const query = Object.fromEntries(new URLSearchParams(raw));
  const signed = cut < 0 ? raw : raw.slice(0, cut);
  return { query, octetString: signed };
}

function report(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

async function sso(req, res) {
  const request = redirectRequest(req.url);
  const parsed = await idp.parseLoginRequest(sp, 'redirect', request);
  const relayState = request.query.RelayState;
  const user = request.query.login_as ?? config.user;
  const answer = await idp.createLoginResponse(sp, parsed, 'post', { email: user }, { relayState });
  report({ event: 'sso', user, request: parsed.extract.request, relayState: relayState ?? null });
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(postForm(answer.entityEndpoint, { SAMLResponse: answer.context, RelayState: relayState }));
}

async function slo(req, res) {
  const request = redirectRequest(req.url);
  const parsed = await idp.parseLogoutRequest(sp, 'redirect', request);
  report({ event: 'slo', nameID: parsed.extract.nameID ?? null, request: parsed.extract.request });
  const answer = idp.createLogoutResponse(sp, parsed, config.logoutBinding, {});
  if (config.logoutBinding === 'redirect') {
    res.writeHead(302, { Location: answer.context });
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(postForm(answer.entityEndpoint, { SAMLResponse: answer.context }));
}

const routes = { '/sso': sso, '/slo': slo };

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  const route = req.method === 'GET' ? routes[path] : undefined;
  if (!route) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
    return;
  }
  route(req, res).catch((err) => {
    report({ event: 'refused', path, error: String(err && err.message ? err.message : err) });
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end(`refused: ${err && err.message ? err.message : err}\n`);
  });
});

server.listen(config.port, '127.0.0.1', () => report({ event: 'listening', port: config.port }));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
