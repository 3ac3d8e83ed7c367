#!/usr/bin/env bash
# Start-up of the built executable against temporary folders: the key-file
# rules, the two start-up lines and the fatal messages with their exit codes.
set -u
bin=$1
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
fail=0
check() {  # name, condition
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }

# 1. A first start creates the database and a key, announces the key file,
#    logs the two lines and keeps serving.
p=$(port)
( cd "$dir" && exec "$bin" -addr "127.0.0.1:$p" -db app.sqlite3 >out1 2>err1 ) &
pid=$!
for _ in $(seq 50); do grep -q '已启动' "$dir/err1" 2>/dev/null && break; sleep 0.1; done
check "key file named after the database" "[ -f $dir/app.key ]"
check "key file mode 0600" "[ \"\$(stat -c %a $dir/app.key)\" = 600 ]"
check "database file mode 0600" "[ \"\$(stat -c %a $dir/app.sqlite3)\" = 600 ]"
# A second process on the same database is refused while the first runs.
( cd "$dir" && "$bin" -addr 127.0.0.1:0 -db app.sqlite3 >/dev/null 2>errlock ); rc=$?
check "second process on one database: exit 1" "[ $rc = 1 ]"
check "second process on one database: message" "grep -q '初始化失败: 打开数据库失败: 数据库正被另一个 varnok 进程使用（锁文件 app.sqlite3.lock）' $dir/errlock"
check "second process: no start-up line" "! grep -q '已启动' $dir/errlock"
check "key is 64 hex characters, no line end" "grep -Eq '^[0-9a-f]{64}$' $dir/app.key && [ \$(wc -c <$dir/app.key) = 64 ]"
check "first-run notice" "grep -q '首次运行：已自动生成主密钥并保存到 app.key（无需手动配置）' $dir/out1"
check "key line names the file" "grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 主密钥: app.key$' $dir/err1"
check "start-up line" "grep -q 'Tarnovel-QUORDA-AI运维助手 v1.6.1 已启动: http://127.0.0.1:$p' $dir/err1"
check "still running" "kill -0 $pid 2>/dev/null"
kill $pid; wait $pid 2>/dev/null
key=$(cat "$dir/app.key")

# 2. The second start reads the same key and prints no notice; ":port" is shown with localhost.
p=$(port)
( cd "$dir" && exec "$bin" -addr ":$p" -db app.sqlite3 >out2 2>err2 ) &
pid=$!
for _ in $(seq 50); do grep -q '已启动' "$dir/err2" 2>/dev/null && break; sleep 0.1; done
check "no second notice" "[ ! -s $dir/out2 ]"
check "localhost shown for :port" "grep -q '已启动: http://localhost:$p' $dir/err2"
check "key unchanged" "[ \"\$(cat $dir/app.key)\" = '$key' ]"
kill $pid; wait $pid 2>/dev/null

# A database with sealed secrets copied without its key file is refused; a
# new key is never made for it. The original key through the environment opens it.
cp "$dir/app.sqlite3" "$dir/copy.sqlite3"
python3 - "$dir/copy.sqlite3" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO servers (name, host, username, password_enc) VALUES ('s', 'h', 'u', 'c2VhbGVkLXNlY3JldC1vZi10d2VudHktZWlnaHQ=')")
db.commit()
PY
( cd "$dir" && "$bin" -addr 127.0.0.1:0 -db copy.sqlite3 >outcopy 2>errcopy ); rc=$?
check "secrets without their key file: exit 1" "[ $rc = 1 ]"
check "secrets without their key file: message" "grep -q '初始化失败: 主密钥初始化失败: 数据库中有加密保存的密码和密钥，但找不到主密钥文件 copy.key：请恢复该密钥文件，或设置环境变量 VARNOK_MASTER_KEY' $dir/errcopy"
check "secrets without their key file: no new key" "[ ! -e $dir/copy.key ] && ! grep -q '首次运行' $dir/outcopy"
( cd "$dir" && VARNOK_MASTER_KEY="$key" timeout 1 "$bin" -addr 127.0.0.1:0 -db copy.sqlite3 >/dev/null 2>errcopy2 )
check "secrets with the key in the environment start" "grep -q '已启动' $dir/errcopy2"

# 3. Fatal start-up failures: message and exit status 1.
printf ' \n\t' >"$dir/blank.key"
( cd "$dir" && "$bin" -addr 127.0.0.1:0 -db blank.db >/dev/null 2>err3 ); rc=$?
check "blank key file: exit 1" "[ $rc = 1 ]"
check "blank key file: message" "grep -q '初始化失败: 初始化加密失败: master key is required' $dir/err3"
printf 'this is not a database, just some text that is long enough to look like a header......' >"$dir/text.db"
cp "$dir/text.db" "$dir/text.db.orig"
( cd "$dir" && "$bin" -addr 127.0.0.1:0 -db text.db >/dev/null 2>err4 ); rc=$?
check "not SQLite: exit 1" "[ $rc = 1 ]"
check "not SQLite: message" "grep -q '初始化失败: 打开数据库失败: ' $dir/err4"
check "not SQLite: file untouched" "cmp -s $dir/text.db $dir/text.db.orig"
( cd "$dir" && "$bin" -db missing/dir/x.db >/dev/null 2>err5 ); rc=$?
check "missing folder: exit 1 with the store's prefix" "[ $rc = 1 ] && grep -q '初始化失败: 打开数据库失败: ' $dir/err5"

# 4. The environment: VARNOK_MASTER_KEY wins and is written only when no key file exists.
( cd "$dir" && VARNOK_MASTER_KEY='env key ' VARNOK_DB=envdb.db timeout 1 "$bin" -addr 127.0.0.1:0 >/dev/null 2>err6 )
check "VARNOK_DB names the database" "[ -f $dir/envdb.db ]"
check "key file holds the variable unchanged" "[ \"\$(cat $dir/envdb.key)\" = 'env key ' ]"

# 5. Options: -h exits 0, an unknown option exits 2, a busy address exits 1.
"$bin" -h >/dev/null 2>&1; rc=$?
check "-h exits 0" "[ $rc = 0 ]"
"$bin" -nope >/dev/null 2>&1; rc=$?
check "unknown option exits 2" "[ $rc = 2 ]"
p=$(port)
( cd "$dir" && exec "$bin" -addr "127.0.0.1:$p" -db busy.db >/dev/null 2>err7 ) &
pid=$!
for _ in $(seq 50); do grep -q '已启动' "$dir/err7" 2>/dev/null && break; sleep 0.1; done
( cd "$dir" && "$bin" -addr "127.0.0.1:$p" -db busy2.db >/dev/null 2>err8 ); rc=$?
check "address in use exits 1" "[ $rc = 1 ]"
check "address in use: no start-up line" "grep -qi 'address already in use' $dir/err8 && ! grep -q '已启动' $dir/err8"
kill $pid; wait $pid 2>/dev/null
exit $fail
