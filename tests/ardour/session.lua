-- Builds the test session in Ardour's Lua session tool: the session's tempo
-- and metre, the VST3 on an audio track and the LV2 on a MIDI track, the LV2
-- loading its show from a preset. Ardour 7.3 hangs when it applies a VST3
-- preset to a JUCE plug-in (its preset loading holds a lock that the
-- plug-in's restartComponent call during setComponentState waits for), so
-- the VST3's show goes into the saved session's plug-in state instead, which
-- Ardour restores when the session is opened.
--
-- Environment: VEXORA_E2E_SESSION (folder to create), VEXORA_E2E_TEMPO,
-- VEXORA_E2E_METRE, VEXORA_E2E_BLOCK, VEXORA_E2E_LV2_PRESET (preset label).

local function env (name)
	local value = os.getenv (name)
	assert (value and value ~= "", "missing " .. name)
	return value
end

local rate = 48000
local tempo = tonumber (env ("VEXORA_E2E_TEMPO"))
local metre = tonumber (env ("VEXORA_E2E_METRE"))

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
assert (backend, "no dummy backend")
backend:set_buffer_size (tonumber (env ("VEXORA_E2E_BLOCK")))

assert (create_session (env ("VEXORA_E2E_SESSION"), "vexora-e2e", rate), "cannot create the session")
print ("E2E session created, block " .. Session:get_block_size ())

local map = Temporal.TempoMap.fetch_writable ()
map:set_tempo (Temporal.Tempo (tempo, tempo, 4), Temporal.timepos_t (0))
map:set_meter (Temporal.Meter (metre, 4), Temporal.timepos_t (0))
Temporal.TempoMap.update (map)
map = nil

local function add_plugin (track, id, kind, preset)
	local plugin = ARDOUR.LuaAPI.new_plugin (Session, id, kind, preset)
	assert (not plugin:isnil (), "cannot load " .. id)
	assert (track:add_processor_by_index (plugin, 0, nil, true) == 0, "cannot add " .. id)
	if preset ~= "" then
		local loaded = plugin:to_insert ():plugin (0):last_preset ()
		print ("E2E " .. track:name () .. ": preset '" .. loaded.label .. "'")
		assert (loaded.label == preset, "preset " .. preset .. " was not applied")
	end
end

local audio = Session:new_audio_track (1, 2, nil, 1, "VST3 cues", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false):front ()
add_plugin (audio, "ABCDEF019182FAEB5678726156787470", ARDOUR.PluginType.VST3, "")

local midi = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
                                     ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true,
                                     ARDOUR.PluginInfo (), nil, nil, 1, "LV2 cues",
                                     ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
add_plugin (midi, "https://vexora.audio/plugins/tempolis", ARDOUR.PluginType.LV2, env ("VEXORA_E2E_LV2_PRESET"))

-- Ardour connects new tracks to the master bus on a thread of its own: save
-- only once both tracks are connected, or the session keeps a track unheard.
local function wait_for_master (track)
	local master = Session:master_out ():input ()
	for _ = 1, 500 do
		if track:output ():audio (0):connected_to (master:audio (0):name ())
		   and track:output ():audio (1):connected_to (master:audio (1):name ()) then
			return
		end
		ARDOUR.LuaAPI.usleep (10000)
	end
	error (track:name () .. " never reached the master bus")
end
wait_for_master (audio)
wait_for_master (midi)

Session:save_state ("", false, false, false, false, false)
print ("E2E session saved")
close_session ()
quit ()
