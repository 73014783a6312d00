-- wrk script of scripts/bench http: the same small JSON POST for both servers.
wrk.method = "POST"
wrk.body = '{"model":"qwen3-0.6b","messages":[{"role":"user","content":"ping"}]}'
wrk.headers["Content-Type"] = "application/json"
