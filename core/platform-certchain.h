// The system's trust decision for one certificate: whether the operating system's trust store builds a chain from
// the certificate to a root it trusts. The platform certificate store asks it; nothing else should.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the system trusts the DER certificate. Validity periods are not compared and revocation is not checked;
// *revoked is cleared first and set only when the system knows the certificate as revoked. False (with an ERROR line
// "Unable to create certificate context (0x%08lx)" or "Unable to get certificate chain (0x%08lx)") when the bytes are
// no certificate or no chain can be attempted. allowRootUpdate: whether the system may fetch roots it lacks. Null
// der or revoked is fatal.
bool Platform_GetCertificateChain(const uint8_t *der, size_t length, bool allowRootUpdate, bool *revoked);
