-- Opens the test session and exports each plug-in's track offline, with the
-- other track muted.
--
-- Environment: VEXORA_E2E_SESSION, VEXORA_E2E_EXPORT (folder for vst3/ and
-- lv2/), VEXORA_E2E_BLOCK, VEXORA_E2E_SECONDS, VEXORA_E2E_FORMAT (export
-- preset id).

local function env (name)
	local value = os.getenv (name)
	assert (value and value ~= "", "missing " .. name)
	return value
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_buffer_size (tonumber (env ("VEXORA_E2E_BLOCK")))
assert (load_session (env ("VEXORA_E2E_SESSION"), "vexora-e2e"), "cannot load the session")

local audio = Session:route_by_name ("VST3 cues")
local midi = Session:route_by_name ("LV2 cues")
assert (not audio:isnil () and not midi:isnil (), "the session lacks its tracks")

-- Mute is a real-time control: Ardour applies it in a later process cycle,
-- so wait until it has before exporting.
local function set_muted (route, on)
	route:mute_control ():set_value (on and 1 or 0, PBD.GroupControlDisposition.NoGroup)
	for _ = 1, 500 do
		if route:mute_control ():muted () == on then
			return
		end
		ARDOUR.LuaAPI.usleep (10000)
	end
	error ("mute of " .. route:name () .. " did not take effect")
end

local function export (name, solo, muted)
	set_muted (muted, true)
	set_muted (solo, false)
	local e = Session:simple_export ()
	e:set_folder (env ("VEXORA_E2E_EXPORT") .. "/" .. name)
	e:set_range (0, math.floor (tonumber (env ("VEXORA_E2E_SECONDS")) * Session:nominal_sample_rate ()))
	assert (e:set_preset (env ("VEXORA_E2E_FORMAT")), "no export format")
	assert (e:run_export (), "export " .. name .. " failed")
	print ("E2E exported " .. name)
	io.stdout:flush ()
end

export ("vst3", audio, midi)
export ("lv2", midi, audio)
print ("E2E exports done")
io.stdout:flush ()
close_session ()
quit ()
