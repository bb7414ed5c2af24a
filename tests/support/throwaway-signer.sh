# throwaway_signer DIR: a throwaway certificate authority and a code-signing certificate it
# issued, made in DIR for the signing tests: ca.key and ca.pem, signer.key and signer.pem
# (signer.ext holds the code-signing extensions, for further certificates from the same
# authority), and signer.p12 with key, certificate and authority, protected by the password in
# DIR/password (one is made when the file is not there). openssl's output goes to DIR/keys.log;
# fails the test when openssl cannot make them. Needs fail (tests/support/fail.sh).
#   source tests/support/throwaway-signer.sh
throwaway_signer() {
    local dir=$1
    (
        cd "$dir"
        [ -f password ] || head -c 18 /dev/urandom | base64 | tr -d '/+=' >password
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Throwaway test authority" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
        openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Throwaway test signer"
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
        openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 -extfile signer.ext
        openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout file:password
    ) >"$dir/keys.log" 2>&1 || { cat "$dir/keys.log" >&2; fail "openssl could not make the throwaway certificate"; }
}
