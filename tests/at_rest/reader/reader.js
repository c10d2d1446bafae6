// An independent SQLCipher 4 implementation, driven by the at-rest tests:
//   node reader.js read  FILE HEXKEY SQL   → prints the rows as JSON
//   node reader.js write FILE HEXKEY SQL   → runs the statements
// The settings are SQLCipher 4's defaults, named explicitly.
const Database = require('better-sqlite3-multiple-ciphers');

const [mode, file, key, sql] = process.argv.slice(2);
const db = new Database(file);
db.pragma("cipher = 'sqlcipher'");
db.pragma('legacy = 4');
db.pragma('cipher_page_size = 4096');
db.pragma('hmac_algorithm = 2');  // HMAC-SHA512
db.pragma('kdf_algorithm = 2');   // PBKDF2-HMAC-SHA512
db.pragma('fast_kdf_iter = 2');
db.pragma('plaintext_header_size = 0');
db.pragma(`key = "x'${key}'"`);
if (mode === 'read') {
  process.stdout.write(JSON.stringify(db.prepare(sql).raw().all()));
} else {
  db.exec(sql);
}
db.close();
