#pragma once
// Statuses of the SAML services (texts registered in api.cpp). Each refusal of a response names the
// check that failed, so that an administrator can tell a clock problem from a forged response.

#include "jurixlib.h"

namespace jurix::saml {

inline constexpr JSTATUS kNoIdpConfig = 0x0601;     // no enabled IdP configuration names the host
inline constexpr JSTATUS kBadIdpConfig = 0x0602;    // the configuration lacks its entity ID or certificate
inline constexpr JSTATUS kNotXml = 0x0603;          // empty, too large, or not well-formed XML
inline constexpr JSTATUS kDoctype = 0x0604;         // a document type declaration (DTD, entities)
inline constexpr JSTATUS kStructure = 0x0605;       // not one Response holding exactly one Assertion
inline constexpr JSTATUS kSignature = 0x0606;       // no signature of the IdP over the assertion
inline constexpr JSTATUS kIssuer = 0x0607;          // the issuer is not the configured IdP
inline constexpr JSTATUS kAudience = 0x0608;        // the assertion is not meant for this server
inline constexpr JSTATUS kDestination = 0x0609;     // the response or its confirmation is for another address
inline constexpr JSTATUS kTimeWindow = 0x060a;      // the assertion is not yet or no longer valid
inline constexpr JSTATUS kStatus = 0x060b;          // the IdP answered with a status other than Success
inline constexpr JSTATUS kReplay = 0x060c;          // the assertion was presented before
inline constexpr JSTATUS kUnknownField = 0x060d;    // an assertion field this library does not offer
inline constexpr JSTATUS kNoSigner = 0x060e;        // no signing key for the signer name
inline constexpr JSTATUS kSignFailed = 0x060f;      // the signature could not be made
inline constexpr JSTATUS kCatalogue = 0x0610;       // the IdP catalogue cannot be read
inline constexpr JSTATUS kReplayFull = 0x0611;      // too many unexpired assertions to remember another
inline constexpr JSTATUS kReplayStore = 0x0612;     // the store of used assertions cannot be used

}  // namespace jurix::saml
