-- Plays the saved test session in real time and samples the crew server's
-- /state next to Ardour's play head every 200 ms.
--
-- Environment: VEXORA_E2E_SESSION, VEXORA_E2E_BLOCK, VEXORA_E2E_SECONDS,
-- VEXORA_E2E_STATE_URL.

local function env (name)
	local value = os.getenv (name)
	assert (value and value ~= "", "missing " .. name)
	return value
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_buffer_size (tonumber (env ("VEXORA_E2E_BLOCK")))
assert (load_session (env ("VEXORA_E2E_SESSION"), "vexora-e2e"), "cannot load the session")

local rate = Session:nominal_sample_rate ()
local stop_at = math.floor (tonumber (env ("VEXORA_E2E_SECONDS")) * rate)
local url = env ("VEXORA_E2E_STATE_URL")

-- Let both plug-ins settle (state applied, crew server listening) before rolling.
ARDOUR.LuaAPI.usleep (1000000)
Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (200000)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)

while Session:transport_sample () < stop_at do
	ARDOUR.LuaAPI.usleep (200000)
	local before = Session:transport_sample ()
	local reply = io.popen ("curl -s --max-time 1 " .. url)
	local state = reply:read ("*a")
	reply:close ()
	local after = Session:transport_sample ()
	print ("E2E STATE " .. before .. " " .. after .. " " .. state)
end

Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (300000)
print ("E2E ROLL DONE")
close_session ()
quit ()
