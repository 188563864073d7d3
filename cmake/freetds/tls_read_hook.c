/* Linked into the Windows build of DB-Library, whose OpenSSL is linked in too: the library's
 * SSL_read calls are routed here (ld --wrap), so the program can see the replies it decrypts
 * (a cancelled batch is told completed or cut by how its reply ends). Its SSL_connect calls come
 * here too: a server whose RSA key is below 2048 bits fails the handshake, also where the
 * certificate is trusted unchecked (OpenSSL's security level holds only where it verifies).
 * Tested by the command line's plain/encrypted process tests under wine (scripts/test-windows.sh).
 * Broken, silently (the tap then sees nothing), by a DLL linked without this file or the wrap
 * option, reads through SSL_read_ex, or OpenSSL in a DLL of its own; see docs/design.md. */
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>

int __real_SSL_read(struct ssl_st *ssl, void *buf, int num);
int __real_SSL_connect(struct ssl_st *ssl);

typedef void (*quillmark_before_read)(void);
typedef void (*quillmark_after_read)(const void *data, int size);

static quillmark_before_read before_read;
static quillmark_after_read after_read;

void quillmark_tls_read_hook(quillmark_before_read before, quillmark_after_read after)
{
	before_read = before;
	after_read = after;
}

int __wrap_SSL_read(struct ssl_st *ssl, void *buf, int num)
{
	int got;

	if (before_read)
		before_read();
	got = __real_SSL_read(ssl, buf, num);
	if (after_read && got > 0)
		after_read(buf, got);
	return got;
}

/* Below this an RSA key no longer gives the 112-bit strength current guidance asks for. */
#define MINIMUM_RSA_BITS 2048

int __wrap_SSL_connect(struct ssl_st *ssl)
{
	int done = __real_SSL_connect(ssl);
	X509 *cert;
	EVP_PKEY *key;

	if (done != 1)
		return done;
	cert = SSL_get0_peer_certificate(ssl);
	key = cert ? X509_get0_pubkey(cert) : NULL;
	if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
	    EVP_PKEY_get_bits(key) < MINIMUM_RSA_BITS)
		return -1;
	return done;
}
