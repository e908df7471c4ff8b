\\ Checks a certificate file written by `quanzop-cli isprime N --prove --cert FILE` with
\\ PARI/GP's own verifier: the file is PARI's primecertexport text, read back here into the
\\ vector [N, t, s, a, [x, y]] of each step (or the number itself below 2^64), then handed to
\\ primecertisvalid. Prints "valid N" or "INVALID". Run as
\\   CERT=cert.txt gp -q bench/primes/primecert_check.gp < /dev/null
default(parisizemax, 2^31);
{
  my(lines = readstr(getenv("CERT")), steps = List(), cur = [], v, key, val, n = 0, cert, ok);
  for (i = 1, #lines,
    v = strsplit(lines[i], " = ");
    if (#v != 2, next);
    key = strjoin(strsplit(v[1], " "), "");
    if (!setsearch(["N", "P", "a", "s", "t"], key), next);
    val = eval(v[2]);
    if (key == "N", n = val; cur = vector(5));
    if (key == "N", cur[1] = val);
    if (key == "t", cur[2] = val);
    if (key == "s", cur[3] = val);
    if (key == "a", cur[4] = val);
    if (key == "P", cur[5] = val; listput(steps, cur)));
  if (#steps,
    cert = Vec(steps); n = cert[1][1],
    \\ "N is prime." and the sentence on ispseudoprime below 2^64.
    n = eval(strsplit(lines[1], " ")[1]); cert = n);
  ok = primecertisvalid(cert);
  if (ok, print("valid ", n), print("INVALID"));
}
quit;
